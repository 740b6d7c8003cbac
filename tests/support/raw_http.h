// A raw HTTP/1.1 client for tests: sends exactly the bytes given to a server
// on 127.0.0.1 and reads the reply until the server closes the connection,
// so tests can speak to the server at byte level (odd header spellings,
// oversized bodies, requests no library would send).
//
//   auto r = brelk::testing::http_request(port, "GET", "/v1/model",
//                                         {{"Authorization", "Bearer " + token}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "application/json");
#ifndef BRELK_TESTS_SUPPORT_RAW_HTTP_H_
#define BRELK_TESTS_SUPPORT_RAW_HTTP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelk::testing {

struct RawResponse {
  int status = 0;  // 0 when no status line arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked when the reply was chunked
  std::string raw;   // everything the server sent

  // The first header of that name (ASCII case-insensitive), "" when none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Connects, sends `bytes`, half-closes nothing, reads until EOF (or a
// generous guard time) and parses the first reply.
RawResponse send_raw(int port, std::string_view bytes);

// A request with "Host" and "Connection: close" added, and Content-Length
// when `body` is not empty.
RawResponse http_request(int port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::string_view body = {});

// What a connection has received so far, parsed; for a reply still being
// streamed the body holds the chunks that are complete.
RawResponse parse_received(std::string raw);

// One open connection, for replies that do not end by themselves (event
// streams) and for checking that the server closes a connection.
class RawConnection {
 public:
  // A `receive_buffer` above 0 caps the socket's receive buffer at about
  // that many bytes (a reader that stalls fills it soon).
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Reads until `marker` has arrived (true) or the peer closed or `guard_ms`
  // passed without data (false). Everything read so far is in received().
  bool read_until(std::string_view marker, int guard_ms = 30000);
  // Reads what arrives next (true), or false when the peer closed or
  // `guard_ms` passed without data.
  bool read_some(int guard_ms = 30000);
  // Reads until the peer closes (true) or `guard_ms` pass without data (false).
  bool read_until_closed(int guard_ms = 30000);
  const std::string& received() const { return received_; }
  void close();

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_RAW_HTTP_H_
