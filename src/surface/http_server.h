// The HTTP/1.1 layer: accepts connections on a listening socket and hands
// each request, as a plain HttpRequest, to the router. Every connection runs
// on its own strand; every read has a time limit and a size limit.
#ifndef BRELK_SURFACE_HTTP_SERVER_H_
#define BRELK_SURFACE_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "surface/router.h"

namespace brelk {

struct HttpLimits {
  // Request line and headers together.
  std::size_t header_limit = 64 * 1024;
  // To receive a whole request head, also while a kept-alive connection idles.
  std::chrono::seconds header_timeout{60};
  // Without progress while a body arrives, and for each write of a reply.
  std::chrono::seconds io_timeout{60};
  // To receive a whole request body, however steadily it trickles in.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
};

// Serves until the surrounding operation is cancelled (or accepting fails
// for good). Takes over the listening descriptor `listen_fd` (IPv6 when
// `v6`). Connections already open are left to finish on their own.
boost::asio::awaitable<Status> serve_http(int listen_fd, bool v6, std::shared_ptr<const Router> router,
                                          HttpLimits limits = {});

}  // namespace brelk

#endif  // BRELK_SURFACE_HTTP_SERVER_H_
