#include "surface/stop_route.h"

#include <utility>

#include <boost/json/object.hpp>

#include "async/blocking.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "store/store_write.h"
#include "surface/api_error.h"
#include "surface/events.h"
#include "surface/surface_sessions.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace json = boost::json;

}  // namespace

std::optional<HttpResponse> read_stop_run(const json::value& value, StopRun& out) {
  if (!value.is_object()) return json_shape_refusal("invalid type, expected struct Stop");
  const json::object& body = value.get_object();
  if (auto refusal = read_string_member(body, "command_id", out.command_id)) return refusal;
  return read_string_member(body, "run_id", out.run_id);
}

awaitable<bool> signal_run_stop(ServerState& state, const std::string& session_id,
                                const std::string& run_id) {
  auto guard = co_await state.run_handles_lock.lock();
  auto it = state.run_handles.find(session_id);
  if (it == state.run_handles.end() || it->second.run_id != run_id) co_return false;
  it->second.stop();
  co_return true;
}

awaitable<void> stop_if_stopping(ServerState& state, const std::string& session_id, const RunHandle& handle) {
  bool stopping = false;
  {
    auto guard = co_await state.state_lock.lock();
    auto it = state.store.sessions.find(session_id);
    stopping = it != state.store.sessions.end() && it->second.state == "stopping" &&
               it->second.run_id == handle.run_id;
  }
  if (stopping) handle.stop();
}

awaitable<HttpResponse> stop_run(ServerState& state, std::string session_id, StopRun request) {
  if (!is_valid_session_id(session_id) || !is_valid_session_id(request.command_id) ||
      !is_valid_session_id(request.run_id)) {
    co_return api_error(400, error_code::kInvalid, "invalid id").response();
  }

  Session stopping;
  {
    auto guard = co_await state.state_lock.lock();
    auto it = state.store.sessions.find(session_id);
    if (it == state.store.sessions.end()) {
      co_return api_error(404, error_code::kNotFound, "session not found").response();
    }
    if (it->second.run_id != request.run_id) {
      co_return api_error(409, error_code::kConflict, "run_id is not current").response();
    }
    it->second.state = "stopping";
    stopping = it->second;
    auto listed = state.store.messages.find(session_id);
    if (listed != state.store.messages.end()) {
      for (Message& m : listed->second) {
        if (m.run_id == request.run_id && m.state == "accepted") m.state = "cancelled";
      }
    }
    // The stop stands even when the store refuses it: the run ends either way
    // and its end writes the session's row again.
    co_await run_blocking(state.blocking.get(), [&] {
      return save_session_messages(*state.connection, session_id, state.store);
    });
  }
  publish_session_updated(state, stopping);
  // Only the named run: one that ended meanwhile may already have a
  // successor registered, which this stop must not reach.
  co_await signal_run_stop(state, session_id, request.run_id);
  co_return session_reply(stopping);
}

awaitable<HttpResponse> stop_run_handler(ServerState& state, const RouteRequest& r) {
  JsonBody body = read_json_body(r.http);
  if (body.refusal) co_return std::move(*body.refusal);
  StopRun request;
  if (auto refusal = read_stop_run(*body.value, request)) co_return std::move(*refusal);
  co_return co_await stop_run(state, r.param("id"), std::move(request));
}

}  // namespace brelk
