// GET /v1/sessions/{id}/history?recall=: what a client needs to show a
// session and then follow it live: the transcript as chat-style messages,
// the session's kept events, the cursor from which it resumes the session's
// event stream and, while a run is in flight, what that run has streamed up
// to the cursor that its transcript does not hold yet.
#ifndef BRELK_SURFACE_HISTORY_ROUTES_H_
#define BRELK_SURFACE_HISTORY_ROUTES_H_

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// Recall records are shown only for exactly "true", "yes" or "1".
bool recall_asked(const std::string* value);

boost::asio::awaitable<HttpResponse> history_handler(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> history_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_HISTORY_ROUTES_H_
