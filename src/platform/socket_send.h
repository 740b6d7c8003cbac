// Sends on a connected socket that never wait and never raise SIGPIPE, for
// writers that must not block the thread they run on.
#ifndef BRELK_PLATFORM_SOCKET_SEND_H_
#define BRELK_PLATFORM_SOCKET_SEND_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace brelk {

struct SocketSent {
  std::size_t bytes = 0;
  // The socket's buffer is full: nothing more goes out until it drains.
  bool full = false;
  // The socket refused the write: the peer is gone.
  bool broken = false;
};

// One gathering send of `pieces`, in order, of as much as the socket takes
// now; an interrupted call is repeated.
SocketSent send_now(int fd, std::span<const std::string_view> pieces);

// Shuts the socket both ways; its descriptor stays open for its owner.
void shut_socket(int fd);

}  // namespace brelk

#endif  // BRELK_PLATFORM_SOCKET_SEND_H_
