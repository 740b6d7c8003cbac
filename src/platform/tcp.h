// Blocking TCP on the IPv4 loopback address, for programs that make one
// request at a time. Every socket is close-on-exec; sends never raise SIGPIPE.
#ifndef BRELK_PLATFORM_TCP_H_
#define BRELK_PLATFORM_TCP_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace brelk {

class TcpConnection {
 public:
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  ~TcpConnection();

  // A receive that waits longer fails with the system's "try again" error.
  Status set_receive_timeout(std::chrono::milliseconds limit);
  Status send_all(std::string_view bytes);
  // Up to `size` bytes; 0 at the end of the stream.
  Result<std::size_t> receive(char* buffer, std::size_t size);

 private:
  friend Result<TcpConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);
  friend class LoopbackListener;
  explicit TcpConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to 127.0.0.1:`port`; a connection not made within `limit` fails
// with the system's "timed out" error.
Result<TcpConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// A port the system has just handed out on 127.0.0.1: bound to port 0, read
// back and released, so a program started next can listen on it.
Result<std::uint16_t> free_loopback_port();

// A blocking listener on 127.0.0.1 (port 0: any free one) for a small
// server that accepts one connection after another; the HTTP server's
// non-blocking socket is net.h's TcpListener.
class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener();

  std::uint16_t port() const { return port_; }
  // Blocks for the next connection.
  Result<TcpConnection> accept();

 private:
  friend Result<LoopbackListener> listen_loopback(std::uint16_t port);
  LoopbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

Result<LoopbackListener> listen_loopback(std::uint16_t port);

}  // namespace brelk

#endif  // BRELK_PLATFORM_TCP_H_
