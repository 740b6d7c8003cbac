// POST /v1/sessions/{id}/stop: asks the session's current run to stop. The
// client names the run it means, so a late stop never reaches a newer run;
// the route marks the session "stopping", cancels the messages still queued
// for that run and raises the run's cancel flag without waiting for it.
#ifndef BRELK_SURFACE_STOP_ROUTE_H_
#define BRELK_SURFACE_STOP_ROUTE_H_

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// The request body.
struct StopRun {
  std::string command_id;
  std::string run_id;
};

// Reads the body; a value that does not fit is the HTTP layer's 422.
std::optional<HttpResponse> read_stop_run(const boost::json::value& body, StopRun& out);

boost::asio::awaitable<HttpResponse> stop_run(ServerState& state, std::string session_id,
                                              StopRun request);
// POST /v1/sessions/{id}/stop.
std::vector<RouteSpec> stop_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_STOP_ROUTE_H_
