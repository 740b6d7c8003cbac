// POST /v1/sessions/{id}/ingest: the events that a sub-agent run started
// from the command line mirrors to the server. The session is registered
// from its transcript when the server does not hold it yet; each event is
// emitted like one of an API run.
#ifndef BRELK_SURFACE_INGEST_ROUTE_H_
#define BRELK_SURFACE_INGEST_ROUTE_H_

#include <boost/asio/awaitable.hpp>

#include "api/ingest_body.h"
#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

boost::asio::awaitable<HttpResponse> ingest_handler(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> ingest_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_INGEST_ROUTE_H_
