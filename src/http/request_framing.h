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
// 400 for a Host that is missing on HTTP/1.1, repeated or not a host, and
// 400 for a target that is neither origin- nor absolute-form.
std::optional<HttpResponse> framing_refusal(const HttpRequest& head, const HeadFraming& framing);

// Whether `value` is a Host header's value: an IP literal, IPv4 address or
// registered name, with an optional port; empty is allowed.
bool is_valid_host(std::string_view value);

// The origin-form of an absolute-form target ("http://host:port/p?q" is
// "/p?q", "http://host" is "/"); other targets as they are.
std::string origin_form(std::string_view target);

}  // namespace brelk

#endif  // BRELK_HTTP_REQUEST_FRAMING_H_
