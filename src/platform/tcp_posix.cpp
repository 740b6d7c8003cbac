/*
 * Makes blocking loopback connections and finds free ports. Connecting is done on a non-blocking
 * socket, so that poll can bound the wait, and the socket is made blocking again before
 * TcpConnection takes it over. Until then a scope guard owns the descriptor, so each early error
 * return closes it. Failures carry the errno value of the call, or ETIMEDOUT when the limit runs
 * out.
 */
#include "platform/tcp.h"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket closed at the end of the scope unless released.
class SocketFd {
 public:
  SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor that now has another owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The kernel picks the port when a socket is bound to port 0, so it has to be asked for; it comes
// back in network byte order.
Result<std::uint16_t> bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno_error(errno);
  return ntohs(addr.sin_port);
}

}  // namespace

// The moved-from object keeps -1, so the descriptor is closed once.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection::~TcpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpConnection::set_receive_timeout(std::chrono::milliseconds limit) {
  timeval tv{};
  // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // limit of 0 means no timeout to the system, so receives then wait indefinitely.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno_error(errno);
  return {};
}

Status TcpConnection::send_all(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so each round continues at `done`. MSG_NOSIGNAL turns
    // a closed peer into an EPIPE error instead of a signal.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> TcpConnection::receive(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<TcpConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno_error(errno);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return errno_error(errno);
    // A fixed deadline keeps interrupted polls from extending the wait: each retry gets only what
    // is left. Less than one millisecond left is cut to 0 and counts as timed out.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return errno_error(ETIMEDOUT);
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno_error(errno);
      if (r == 0) return errno_error(ETIMEDOUT);
      break;
    }
    // A writable socket means only that the attempt has finished; SO_ERROR tells whether it
    // succeeded, for example ECONNREFUSED when nothing listens.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_error(errno);
    if (err != 0) return errno_error(err);
  }
  // send_all and receive expect a blocking socket; left non-blocking, they would return EAGAIN
  // instead of waiting.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_error(errno);
  return TcpConnection(fd.release());
}

Result<std::uint16_t> free_loopback_port() {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno_error(errno);
  const sockaddr_in addr = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno_error(errno);
  }
  if (::listen(fd.get(), 16) != 0) return errno_error(errno);
  // The port is read before `fd` goes out of scope and closes the socket.
  return bound_port(fd.get());
}

}  // namespace brelk
