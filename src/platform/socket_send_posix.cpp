/*
 * Makes one gathering send that does not block and sorts the result into bytes taken, buffer full
 * or connection broken.
 */
#include "platform/socket_send.h"

#include <cerrno>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace brelk {

namespace {

// Pieces handed to the kernel in one call, at most.
constexpr std::size_t kPiecesPerSend = 64;

}  // namespace

// Needs at least one byte among the first 64 pieces, since a send that returns 0 counts as broken.
// Pieces past the 64th wait for another call.
SocketSent send_now(int fd, std::span<const std::string_view> pieces) {
  iovec vectors[kPiecesPerSend];
  const std::size_t count = pieces.size() < kPiecesPerSend ? pieces.size() : kPiecesPerSend;
  for (std::size_t i = 0; i < count; ++i) {
    vectors[i].iov_base = const_cast<char*>(pieces[i].data());
    vectors[i].iov_len = pieces[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return SocketSent{.bytes = static_cast<std::size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SocketSent{.full = true};
    return SocketSent{.broken = true};
  }
}

void shut_socket(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace brelk
