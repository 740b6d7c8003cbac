/*
 * Turns the JSON body of a stop request into a StopRun, checks its ids and maps what
 * stop_session_run returns to an HTTP reply. The entry made by stop_routes ties the two steps
 * together: read_stop_run fills the request, then stop_run takes it with the id from the path.
 */
#include "surface/stop_route.h"

#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "api/routes.h"
#include "http/api_error.h"
#include "log/session_id.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/session_runs.h"
#include "surface/surface_sessions.h"

namespace brelk {

using boost::asio::awaitable;
namespace json = boost::json;

std::optional<HttpResponse> read_stop_run(const json::value& value, StopRun& out) {
  if (!value.is_object()) return json_shape_refusal("invalid type, expected struct Stop");
  const json::object& body = value.get_object();
  // When both members are bad, the reply speaks of command_id alone and run_id is never read.
  if (auto refusal = read_string_member(body, "command_id", out.command_id)) return refusal;
  return read_string_member(body, "run_id", out.run_id);
}

awaitable<HttpResponse> stop_run(ServerState& state, std::string session_id, StopRun request) {
  if (!is_valid_session_id(session_id) || !is_valid_session_id(request.command_id) ||
      !is_valid_session_id(request.run_id)) {
    co_return refusal::invalid_id().response();
  }

  // The shared pointer stays in the coroutine, so the session outlives the wait on the stop below.
  std::shared_ptr<LiveSession> room = state.sessions.find(session_id);
  if (!room) co_return refusal::session_not_found().response();
  auto stopped = co_await stop_session_run(state, *room, request.run_id);
  if (const auto* refusal = std::get_if<StopRefusal>(&stopped)) {
    // The session can still turn out missing after the lookup above found its room; both cases
    // give the client the same reply.
    if (*refusal == StopRefusal::kNoSession) co_return refusal::session_not_found().response();
    co_return refusal::run_not_current().response();
  }
  co_return session_reply(std::get<Session>(stopped));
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
