/*
 * Turns numeric address texts into socket addresses and back, and builds the listening socket from
 * them. Parsed bytes stay in network order, so they are copied unchanged into and out of the
 * system's structures, while ports are held in host order and converted at that border.
 * TcpListener::bind asks the system for the final address, and the listener closes its descriptor
 * unless release() or a move has taken it.
 */
#include "platform/net.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool has_waiting_connection(int fd) {
  // The zero timeout makes poll answer at once; an error or an event other than POLLIN counts as
  // no connection.
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

std::string SocketAddress::text() const {
  std::string host = ip.text();
  if (ip.v6) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const Error invalid("invalid socket address syntax");
  std::string host;
  std::string_view port_text;
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size check comes before the index: "[::1]" has its bracket at 4 and size 5, so there is
    // no character after it to read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return invalid;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.ip.v6 = true;
  } else {
    // An unbracketed "::1:7420" splits into "::1" and "7420", and is then refused because the host
    // is read as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros within that length are accepted.
  if (port_text.empty() || port_text.size() > 5) return invalid;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return invalid;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return invalid;
  out.port = static_cast<std::uint16_t>(port);
  if (host.find('\0') != std::string::npos) return invalid;
  // For IPv4 only four bytes are written; the other twelve stay zero, which the defaulted
  // comparison of all sixteen relies on.
  if (::inet_pton(out.ip.v6 ? AF_INET6 : AF_INET, host.c_str(), out.ip.bytes.data()) != 1) {
    return invalid;
  }
  return out;
}

Result<int> open_socket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return errno_error(errno);
  return fd;
}

Status set_close_on_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno_error(errno);
  return {};
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
TcpListener::TcpListener(TcpListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = other.local_;
  }
  return *this;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

int TcpListener::release() { return std::exchange(fd_, -1); }

Result<TcpListener> TcpListener::bind(const SocketAddress& address) {
  const int family = address.ip.v6 ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_error(errno);
  // The caller's errno is passed by value before close() runs, since close() may overwrite it.
  auto fail = [fd](int code) {
    ::close(fd);
    return errno_error(code);
  };
  int one = 1;
  // Must be set before bind() to have an effect on it; it allows a restart while old connections
  // on the port linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);

  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ip.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(address.port);
    std::memcpy(&sa->sin6_addr, address.ip.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(address.port);
    std::memcpy(&sa->sin_addr, address.ip.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) return fail(errno);
  if (::listen(fd, 128) != 0) return fail(errno);

  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // Read back after binding because a requested port of 0 has been replaced by a real one.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    return fail(errno);
  }
  SocketAddress local;
  local.ip.v6 = address.ip.v6;
  if (address.ip.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&bound);
    std::memcpy(local.ip.bytes.data(), &sa->sin6_addr, 16);
    local.port = ntohs(sa->sin6_port);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&bound);
    std::memcpy(local.ip.bytes.data(), &sa->sin_addr, 4);
    local.port = ntohs(sa->sin_port);
  }
  return TcpListener(fd, local);
}

}  // namespace brelk
