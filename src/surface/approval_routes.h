// Approvals on the server: a waiting party registers its waiter under an
// approval id (approval_registry.h) and announces the request on the
// session's stream; a client's decision arrives through
// POST /v1/sessions/{id}/approvals/{aid}, reaches the waiter once and is
// announced as "approval.resolved".
#ifndef BRELK_SURFACE_APPROVAL_ROUTES_H_
#define BRELK_SURFACE_APPROVAL_ROUTES_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

// What a registrant asks: the command and the directory it concerns.
struct ApprovalRequest {
  std::string session_id;
  std::optional<std::string> run_id;
  std::string approval_id;
  std::string command;
  std::string cwd;
};

// Registers the waiter, emits "approval.requested" {approval_id, command,
// cwd} for the session and waits for a decision at most
// `approval_timeout_seconds` of the server's configuration; when that time
// passes first, the entry is removed again and the result is none.
boost::asio::awaitable<std::optional<bool>> register_approval(ServerState& state,
                                                              ApprovalRequest request);

// POST /v1/sessions/{id}/approvals/{aid} with {"allow": bool}.
boost::asio::awaitable<HttpResponse> resolve_approval_handler(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> approval_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_APPROVAL_ROUTES_H_
