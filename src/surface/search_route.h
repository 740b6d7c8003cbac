// GET /v1/search?q=…&limit=…: the sessions whose conversation or title
// mentions a text, whatever its letter case, newest first, with up to three
// snippets each. The transcripts are searched directly, so sessions run
// from the command line are found too. Nothing is written.
#ifndef BRELK_SURFACE_SEARCH_ROUTE_H_
#define BRELK_SURFACE_SEARCH_ROUTE_H_

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

inline constexpr std::uint64_t kDefaultSearchLimit = 50;
inline constexpr std::uint64_t kMaxSearchLimit = 200;

boost::asio::awaitable<HttpResponse> search_handler(ServerState& state, const RouteRequest& request);

std::vector<RouteSpec> search_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SEARCH_ROUTE_H_
