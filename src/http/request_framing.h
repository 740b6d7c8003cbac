// The checks of a request head that decide whether its framing can be
// trusted, made before any route, authentication or body: a request whose
// length or host is ambiguous is refused and its connection closed, since
// the bytes after its head cannot be told apart from a next request.
#ifndef BRELK_HTTP_REQUEST_FRAMING_H_
#define BRELK_HTTP_REQUEST_FRAMING_H_

#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace brelk {

// Everything a request may send before its body (request line, headers,
// chunk-size lines with their extensions, trailers), counted together.
inline constexpr std::size_t kRequestHeadBound = 64 * 1024;

// The protocol version of a head as "HTTP/x.y" gives it: 10 * x + y.
struct HeadFraming {
  unsigned version = 11;
  // Whether its body is chunked, as the parser has read its headers.
  bool chunked = false;
};

// The refusal of a head that cannot be served, closing the connection:
// 505 for a version other than 1.x, 400 for a Transfer-Encoding other than
// one final "chunked" (or any on HTTP/1.0), 501 for a coding before it,
// and 400 for a Host that is missing on HTTP/1.1, repeated or not a host.
std::optional<HttpResponse> framing_refusal(const HttpRequest& head, const HeadFraming& framing);

// Whether `target` is a request target of the URI grammar (RFC 9112
// section 3.2): origin-form "/path?query", absolute-form with the http or
// https scheme, or "*" for OPTIONS; every byte one the grammar has, every
// "%" followed by two hexadecimal digits.
bool is_request_target(std::string_view method, std::string_view target);

// What a request line that the parser refused for its version is. A line
// in which only the minor version is newer than 1.1 ("HTTP/1.7") is served
// as HTTP/1.1: `minor_at` is the offset of that digit. A line of another
// major version is 505; anything else (a raw space in the target, a
// version that is no version) is malformed. `line` is the buffer from the
// line's start; the line may not have ended yet.
struct RefusedLine {
  enum class Kind { kNewerMinor, kOtherMajor, kMalformed } kind = Kind::kMalformed;
  std::size_t minor_at = 0;
};
RefusedLine classify_refused_line(std::string_view line);

// The refusal of a request line or target outside the grammar: 400 in the
// error envelope, the connection closed after it.
HttpResponse malformed_request_line();

// Whether `host`, a Host value or the authority of an absolute-form target,
// names the loopback: "localhost", an IPv4 address of 127.0.0.0/8 or
// "[::1]", any port, or nothing at all.
bool is_loopback_host(std::string_view host);

// The 403 for a request whose Host names something else while the server
// listens on the loopback only.
HttpResponse foreign_host_response();

// The authority of an absolute-form target, "" for other targets.
std::string_view target_authority(std::string_view target);

// Whether `value` is a Host header's value: an IP literal, IPv4 address or
// registered name, with an optional port; empty is allowed.
bool is_valid_host(std::string_view value);

// The origin-form of an absolute-form target ("http://host:port/p?q" is
// "/p?q", "http://host" is "/"); other targets as they are.
std::string origin_form(std::string_view target);

}  // namespace brelk

#endif  // BRELK_HTTP_REQUEST_FRAMING_H_
