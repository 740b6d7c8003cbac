/*
 * Answers a client's decision on a pending approval. The handler checks the body, then the ids,
 * takes the waiter from the registry, emits `approval.resolved` and last hands the decision to the
 * waiter. Taking the waiter removes its entry, so a second decision for the same id is answered as
 * gone and emits nothing.
 */
#include "surface/approval_routes.h"

#include <utility>

#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "api/routes.h"
#include "http/api_error.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "surface/events.h"
#include "surface/refusals.h"
#include "surface/route_binding.h"
#include "surface/server_state.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<HttpResponse> resolve_approval_handler(ServerState& state, const RouteRequest& r) {
  JsonBody body = read_json_body(r.http);
  if (body.refusal) co_return std::move(*body.refusal);
  const json::object* decision = body.value->if_object();
  if (!decision) co_return json_shape_refusal("invalid type, expected struct ApprovalDecision");
  const json::value* allow = decision->if_contains("allow");
  if (!allow) co_return json_shape_refusal("missing field `allow`");
  if (!allow->is_bool()) co_return json_shape_refusal("allow: invalid type, expected a boolean");

  const std::string session_id = r.param("id");
  const std::string approval_id = r.param("aid");
  if (!is_valid_session_id(session_id) || approval_id.empty()) {
    co_return refusal::invalid_id().response();
  }
  // Comes after all the checks because it removes the entry: a request refused above leaves the
  // approval pending, and the client can send a correct one.
  auto waiter = co_await take_approval(state.approvals, approval_id);
  if (!waiter) co_return api_error(error_code::kGone, "approval is no longer pending").response();
  // The result of this announcement is dropped, so an emit that reports failure does not keep the
  // decision from the waiter.
  json::object resolved;
  resolved["allow"] = allow->get_bool();
  resolved["approval_id"] = approval_id;
  (void)co_await emit_event(state, session_id, std::nullopt, std::string(event_type::kApprovalResolved),
                            std::move(resolved));
  // A party that gave up meanwhile closed its channel and never reads it.
  (void)waiter->try_send(boost::system::error_code{}, allow->get_bool());
  json::object reply;
  reply["resolved"] = true;
  co_return HttpResponse::json(200, reply);
}

std::vector<RouteSpec> approval_routes(const std::shared_ptr<ServerState>& state) {
  return {{"POST", route::kSessionApproval, with_state(state, resolve_approval_handler)}};
}

}  // namespace brelk
