// Files of a session over HTTP: uploads a client sends with its messages,
// and the download of the session's uploaded and working files.
#ifndef BRELK_SURFACE_ATTACHMENT_ROUTES_H_
#define BRELK_SURFACE_ATTACHMENT_ROUTES_H_

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// POST /v1/sessions/{id}/attachments?command_id=…&filename=… with the raw
// file as body: idempotent per session and command id.
boost::asio::awaitable<HttpResponse> upload_attachment(ServerState& state, const RouteRequest& r);

// GET /v1/sessions/{id}/file?path=…: a file inside the session's
// "<id>.out" or "<id>.attachments" directory, streamed.
boost::asio::awaitable<HttpResponse> get_session_file(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> attachment_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_ATTACHMENT_ROUTES_H_
