/*
 * Talks to a loopback server in raw bytes and takes its reply apart. http_request() composes the
 * request text, send_raw() passes it through a RawConnection, and parse() fills a RawResponse from
 * the bytes gathered in received_. parse_received() runs the same parser on text that may still be
 * incomplete. Headers are stored before the body is cut, because parse() looks them up to decide
 * how the body is framed.
 */
#include "tests/support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace brelk::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds only A-Z, whatever the locale: 'A' (65) plus 32 is 'a' (97).
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Joins the chunks that are complete. For "5\r\nhello\r\n0\r\n\r\n" the first pass reads size 5,
// appends "hello" and drops 7 bytes; the second reads size 0 and stops.
std::string dechunk(std::string_view data) {
  std::string out;
  for (;;) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos) break;
    // Parsing stops at the first character that is not a hex digit, so an extension after the size
    // is ignored.
    std::size_t size = std::strtoul(std::string(data.substr(0, eol)).c_str(), nullptr, 16);
    data.remove_prefix(eol + 2);
    if (size == 0 || data.size() < size) break;
    out.append(data.substr(0, size));
    // The data may end before the chunk's closing CRLF has arrived, and remove_prefix() must not
    // go past the end.
    data.remove_prefix(std::min(data.size(), size + 2));
  }
  return out;
}

// Leaves status 0 and no headers until the blank line that ends the final reply's head has
// arrived.
void parse(RawResponse& r) {
  // Interim replies ("100 Continue") come before the reply itself.
  std::size_t start = 0;
  while (r.raw.compare(start, 10, "HTTP/1.1 1") == 0) {
    auto end = r.raw.find("\r\n\r\n", start);
    if (end == std::string::npos) return;
    // "HTTP/1.1 100 Continue" and its blank line take 25 bytes, so the next reply is looked for at
    // offset 25.
    start = end + 4;
  }
  auto head_end = r.raw.find("\r\n\r\n", start);
  if (head_end == std::string::npos) return;
  std::string_view head(r.raw.data() + start, head_end - start);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code occupies offsets 9 to 11, hence the minimum of 12 characters.
  if (status_line.size() >= 12) r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  // Without a CRLF there are no header lines; npos + 2 would wrap round to 1 and read the status
  // line as headers.
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::string_view body(r.raw);
  // head_end counts from the start of raw, not of head, so skipped interim replies are already
  // included.
  body.remove_prefix(head_end + 4);
  if (iequal(r.header("transfer-encoding"), "chunked")) {
    r.body = dechunk(body);
  } else if (r.has_header("content-length")) {
    // substr() clamps to what is there: a partial body is kept as far as it came, and bytes past
    // the declared length are dropped.
    r.body = std::string(body.substr(0, std::strtoul(r.header("content-length").c_str(), nullptr, 10)));
  } else {
    r.body = std::string(body);
  }
}

}  // namespace

RawResponse parse_received(std::string raw) {
  RawResponse r;
  r.raw = std::move(raw);
  parse(r);
  return r;
}

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return "";
}

bool RawResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

RawConnection::RawConnection(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  // Set before connect(), since the TCP window scale is settled during the handshake.
  if (receive_buffer > 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed by hand.
    close();
    throw std::runtime_error("setsockopt failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    throw std::runtime_error("connect failed");
  }
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset to -1 makes a second close(), or the destructor after an explicit one, do nothing.
  fd_ = -1;
}

void RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may refuse and close before reading all
    sent += static_cast<std::size_t>(n);
  }
}

bool RawConnection::read_until(std::string_view marker, int guard_ms) {
  // Searches everything received so far, so a marker split across two reads is found, and one that
  // came earlier returns at once without reading.
  while (received_.find(marker) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, guard_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::read_some(int guard_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, guard_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool RawConnection::read_until_closed(int guard_ms) {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, guard_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a connection reset counts as closed too.
    if (n <= 0) return true;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

RawResponse send_raw(int port, std::string_view bytes) {
  RawConnection connection(port);
  connection.send(bytes);
  connection.read_until_closed();
  RawResponse r;
  r.raw = connection.received();
  parse(r);
  return r;
}

RawResponse http_request(int port, std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  req.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
  for (const auto& [k, v] : headers) req.append(k).append(": ").append(v).append("\r\n");
  if (!body.empty()) req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  // Asks the server to close after replying; send_raw() reads until then and would otherwise sit
  // out its guard time.
  req.append("Connection: close\r\n\r\n");
  req.append(body);
  return send_raw(port, req);
}

}  // namespace brelk::testing
