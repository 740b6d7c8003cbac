// Approvals on the server: a waiting party would register its waiter under
// an approval id (approval_registry.h) and announce the request on the
// session's stream; a client's decision arrives through
// POST /v1/sessions/{id}/approvals/{aid}, reaches the waiter once and is
// announced as "approval.resolved".
#ifndef BRELK_SURFACE_APPROVAL_ROUTES_H_
#define BRELK_SURFACE_APPROVAL_ROUTES_H_

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

// POST /v1/sessions/{id}/approvals/{aid} with {"allow": bool}.
boost::asio::awaitable<HttpResponse> resolve_approval_handler(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> approval_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_APPROVAL_ROUTES_H_
