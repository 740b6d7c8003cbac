// A blocking listener on 127.0.0.1 (port 0: any free one) for a small test
// server that accepts one connection after another.
#ifndef BRELK_TESTS_SUPPORT_PLATFORM_LOOPBACK_LISTENER_H_
#define BRELK_TESTS_SUPPORT_PLATFORM_LOOPBACK_LISTENER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/tcp.h"

namespace brelk {

// Hands a test server a listening IPv4 socket on loopback together with the port it got.
// listen_loopback() opens, binds and listens, then records the port; accept() wraps each incoming
// connection in a TcpConnection of its own. The descriptor has one owner at a time: a move leaves
// -1 in the source, whose destructor then closes nothing.
class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // Blocks for the next connection.
  Result<TcpConnection> accept() {
    for (;;) {
      // The close-on-exec flag is not inherited from the listening socket, so it is requested
      // again here.
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return TcpConnection(fd);
      if (errno != EINTR) return errno_error(errno);
    }
  }

 private:
  friend Result<LoopbackListener> listen_loopback(std::uint16_t port);
  explicit LoopbackListener(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline Result<LoopbackListener> listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error(errno);
  // Taking ownership before bind() means each early return below closes the socket; the error is
  // built from errno before that close runs.
  LoopbackListener listener(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno_error(errno);
  if (::listen(fd, 16) != 0) return errno_error(errno);
  socklen_t len = sizeof addr;
  // With port 0 the kernel chooses during bind(), so the real number is read back into addr.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error(errno);
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_PLATFORM_LOOPBACK_LISTENER_H_
