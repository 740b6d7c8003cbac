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
  // Takes over a connected socket.
  explicit TcpConnection(int fd) : fd_(fd) {}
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
  int fd_ = -1;
};

// Connects to 127.0.0.1:`port`; a connection not made within `limit` fails
// with the system's "timed out" error.
Result<TcpConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

// A port the system has just handed out on 127.0.0.1: bound to port 0, read
// back and released, so a program started next can listen on it.
Result<std::uint16_t> free_loopback_port();

}  // namespace brelk

#endif  // BRELK_PLATFORM_TCP_H_
