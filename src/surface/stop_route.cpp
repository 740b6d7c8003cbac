#include "surface/stop_route.h"

#include <utility>

#include <boost/json/object.hpp>

#include "api/routes.h"
#include "async/blocking.h"
#include "http/api_error.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "store/store_write.h"
#include "surface/events.h"
#include "surface/route_binding.h"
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

awaitable<HttpResponse> stop_run(ServerState& state, std::string session_id, StopRun request) {
  if (!is_valid_session_id(session_id) || !is_valid_session_id(request.command_id) ||
      !is_valid_session_id(request.run_id)) {
    co_return api_error(400, error_code::kInvalid, "invalid id").response();
  }

  std::shared_ptr<LiveSession> room = state.sessions.find(session_id);
  if (!room) co_return api_error(404, error_code::kNotFound, "session not found").response();
  Session stopping;
  {
    auto held = co_await room->hold();
    if (!held->record) co_return api_error(404, error_code::kNotFound, "session not found").response();
    Session& record = *held->record;
    if (record.run_id != request.run_id) {
      co_return api_error(409, error_code::kConflict, "run_id is not current").response();
    }
    record.state = session_state_after(record.state, SessionStep::kStopAsked);
    stopping = record;
    for (Message& m : held->messages) {
      if (m.run_id == request.run_id) m.state = message_state_after(m.state, MessageStep::kCancelled);
    }
    // The stop stands even when the store refuses it: the run ends either way
    // and its end writes the session's row again.
    (void)co_await run_blocking(state.blocking.get(), [&] {
      return save_session_messages(*state.connection, session_id, &record, held->messages);
    });
  }
  // Announced before the run hears of it, so its end is announced after.
  publish_session_updated(state, stopping);
  {
    // Only the named run: one that ended meanwhile may already have a
    // successor registered, which this stop must not reach. A run not
    // registered yet is stopped by its start, which finds "stopping".
    auto held = co_await room->hold();
    if (const RunHandle* run = held->run_of(request.run_id)) run->stop();
  }
  co_return session_reply(stopping);
}

std::vector<RouteSpec> stop_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"POST", route::kSessionStop,
       with_json_body<StopRun>(state, read_stop_run,
                               [](ServerState& s, const RouteRequest& r, StopRun request) {
                                 return stop_run(s, r.param("id"), std::move(request));
                               })},
  };
}

}  // namespace brelk
