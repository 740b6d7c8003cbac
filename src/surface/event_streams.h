// The two event streams of the API as server-sent events: a session's
// stream, GET /v1/sessions/{id}/events?after=N (its kept events above N,
// then its live events, with no gap and no duplicate between the two), and
// the global stream, GET /v1/events ("session.updated" messages). Both send
// a keep-alive comment after 15 seconds without a frame, and a stream opened
// with a paired device's token ends as soon as that device is revoked.
#ifndef BRELK_SURFACE_EVENT_STREAMS_H_
#define BRELK_SURFACE_EVENT_STREAMS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"
#include "surface/stream_clock.h"

namespace brelk {

inline constexpr std::chrono::seconds kKeepAliveAfter{15};

// The session stream: 404 for a session the server does not hold, plain
// 400 for an `after` that is not an unsigned number or is given twice.
boost::asio::awaitable<HttpResponse> session_events_handler(std::shared_ptr<ServerState> state,
                                                            std::shared_ptr<StreamClock> clock,
                                                            const RouteRequest& r);

boost::asio::awaitable<HttpResponse> global_events_handler(std::shared_ptr<ServerState> state,
                                                           std::shared_ptr<StreamClock> clock,
                                                           const RouteRequest& r);

// Both routes, keeping time by `clock`.
std::vector<RouteSpec> event_stream_routes(const std::shared_ptr<ServerState>& state,
                                           std::shared_ptr<StreamClock> clock = steady_stream_clock());

}  // namespace brelk

#endif  // BRELK_SURFACE_EVENT_STREAMS_H_
