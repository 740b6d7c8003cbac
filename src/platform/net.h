// Numeric socket addresses and the server's listening socket.
#ifndef BRELK_PLATFORM_NET_H_
#define BRELK_PLATFORM_NET_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes, network order.
  std::array<std::uint8_t, 16> bytes{};

  // Dotted IPv4, or the compressed IPv6 form (no brackets).
  std::string text() const;
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "127.0.0.1:7420" or "[::1]:7420".
  std::string text() const;
  bool operator==(const SocketAddress&) const = default;
};

// "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
Result<SocketAddress> parse_socket_address(std::string_view text);

// A new socket, as socket(2) takes its family, type and protocol, made
// close-on-exec; the system's error when it cannot be had (no descriptor
// left, say).
Result<int> open_socket(int family, int type, int protocol);

// Marks a descriptor close-on-exec (sockets accepted by the HTTP library
// are not).
Status set_close_on_exec(int fd);

// Whether a connection waits to be accepted on the listening socket `fd`,
// without waiting for one.
bool has_waiting_connection(int fd);

// A bound, listening TCP socket that owns its descriptor until release().
class TcpListener {
 public:
  // Close-on-exec, non-blocking, SO_REUSEADDR (never SO_REUSEPORT, which
  // would let a second server share the port), backlog 128.
  static Result<TcpListener> bind(const SocketAddress& address);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // The address the socket is bound to; with port 0 the port the system chose.
  const SocketAddress& local_address() const { return local_; }
  // Hands the descriptor over; the listener no longer closes it.
  int release();

 private:
  TcpListener(int fd, SocketAddress local) : fd_(fd), local_(local) {}
  int fd_ = -1;
  SocketAddress local_;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_NET_H_
