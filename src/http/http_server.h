// The HTTP/1.1 layer: accepts connections on a listening socket and hands
// each request, as a plain HttpRequest, to the router. Every connection runs
// on its own strand; every read has a time limit and a size limit.
#ifndef BRELK_HTTP_HTTP_SERVER_H_
#define BRELK_HTTP_HTTP_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/request_framing.h"
#include "http/router.h"

namespace brelk {

// The most a connection has held of requests before their bodies: head,
// chunk-size lines, extensions and trailers parsed so far, and the bytes
// waiting unparsed in its buffer. Shared by every connection of a server.
struct HeadMeter {
  std::atomic<std::size_t> largest_held{0};

  void note(std::size_t held) {
    std::size_t seen = largest_held.load(std::memory_order_relaxed);
    while (held > seen && !largest_held.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
  }
};

struct HttpLimits {
  // Everything a request sends before its body, together; a connection's
  // buffer holds no more, so a connection holds at most this and one read.
  std::size_t head_bound = kRequestHeadBound;
  // To receive a whole request head, also while a kept-alive connection idles.
  std::chrono::seconds header_timeout{60};
  // Without progress while a body arrives, and for each write of a reply.
  std::chrono::seconds io_timeout{60};
  // To receive a whole request body, however steadily it trickles in.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // Where the connections note what they held; none to note nothing.
  std::shared_ptr<HeadMeter> meter;
  // Refuse (403) a request whose Host, or absolute-form target, names
  // anything but the loopback: a server listening there only is reached by
  // pages of other sites only through a name re-bound to 127.0.0.1.
  bool loopback_hosts_only = false;
};

// What the accept loop asks of the application when descriptors run short
// and no connection may be closed to make room.
struct DescriptorShortage {
  // Lets go what the application holds open without using it (idle
  // files); whether anything went. None: nothing to let go.
  std::function<boost::asio::awaitable<bool>()> make_room;
  // Takes one line for the server's output when it starts refusing
  // requests for want of descriptors.
  std::function<void(const std::string&)> notice;
};

// Serves until the surrounding operation is cancelled (or accepting fails
// for good). Takes over the listening descriptor `listen_fd` (IPv6 when
// `v6`). Connections already open are left to finish on their own.
// Accepting stops while it would touch the descriptor reserve
// (descriptor_reserve.h); then the connection that has waited longest for a
// head, or with a body of or a reply to a request that showed no valid
// token, is closed to make room (connection_table.h); with none such,
// `shortage.make_room` is asked, then the loop rests while the connections
// open could give room back by ending, and when not even that would make
// room the waiting connection is taken all the same and its request
// refused (503 "unavailable" in the error envelope), said once in a line
// to `shortage.notice` until there is room again. It never waits for
// descriptors that cannot come free.
boost::asio::awaitable<Status> serve_http(int listen_fd, bool v6, std::shared_ptr<const Router> router,
                                          HttpLimits limits = {}, DescriptorShortage shortage = {});

}  // namespace brelk

#endif  // BRELK_HTTP_HTTP_SERVER_H_
