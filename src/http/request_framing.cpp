#include "http/request_framing.h"

#include <vector>

#include "base/text.h"
#include "http/api_error.h"
#include "platform/net.h"

namespace brelk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// A registered name (RFC 3986): unreserved, sub-delims and %XX escapes.
bool is_reg_name(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // Both digits must lie inside the name: in "a%4" the escape starts at 1 and 1 + 2 reaches
      // the size 3, so it is refused. The loop's own step then passes the second digit.
      if (i + 2 >= name.size()) return false;
      if (!is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// An empty port passes, so "host:" is valid, and the range is not checked: "99999" passes too.
bool is_port(std::string_view port) {
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address or "v<hex>.<text>", loosely: the
// characters these may hold.
bool is_ip_literal(std::string_view inside) {
  if (inside.empty()) return false;
  if (ascii_lower(inside.front()) == 'v') {
    const auto dot = inside.find('.');
    // `dot < 2` asks for at least one digit after the "v": "v1.a" has its dot at 2 and passes,
    // "v.a" has it at 1 and fails. A dot at the very end leaves no text and fails as well.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!is_hex(c)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  if (inside.find(':') == std::string_view::npos) return false;
  for (char c : inside) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// The list elements of a header value: split at commas, spaces and tabs
// trimmed, empty elements dropped (RFC 9110 section 5.6.1).
void append_list(std::string_view value, std::vector<std::string>& out) {
  // Appends without clearing `out`, so a header sent in several fields builds one list in their
  // order. "gzip, ,Chunked" adds "gzip" and "chunked"; the lower case lets callers compare with
  // ==.
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      std::string lower;
      for (char c : item) lower.push_back(ascii_lower(c));
      out.push_back(std::move(lower));
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// `scheme` must be given in lower case, since only the target's letters are lowered.
bool starts_with_scheme(std::string_view target, std::string_view scheme) {
  if (target.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (ascii_lower(target[i]) != scheme[i]) return false;
  }
  return true;
}

// The length of "http://" or "https://" at the start of `target`, else 0.
std::size_t scheme_length(std::string_view target) {
  if (starts_with_scheme(target, "http://")) return 7;
  if (starts_with_scheme(target, "https://")) return 8;
  return 0;
}

// The connection is closed after each of these.
HttpResponse closing(unsigned status, std::string text) {
  return HttpResponse::text(status, std::move(text));
}

}  // namespace

bool is_valid_host(std::string_view value) {
  // An empty Host is a valid one; a missing header is told apart by framing_refusal.
  if (value.empty()) return true;
  std::string_view port;
  if (value.front() == '[') {
    // "[::1]:80" closes at 4, leaving "::1" to check inside and ":80" as the rest. Anything but a
    // port after the bracket is refused.
    const auto close = value.find(']');
    if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return is_port(rest.substr(1));
  }
  // An IPv6 address without brackets fails: the last colon of "::1" leaves ":" as the host, and a
  // registered name has no colon.
  const auto colon = value.rfind(':');
  std::string_view host = value.substr(0, colon);
  if (colon != std::string_view::npos) port = value.substr(colon + 1);
  // IPv4 addresses are registered names as far as these characters go.
  return is_reg_name(host) && is_port(port);
}

std::string origin_form(std::string_view target) {
  const std::size_t scheme = scheme_length(target);
  if (scheme == 0) return std::string(target);
  const std::string_view rest = target.substr(scheme);
  const auto end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return "/";
  if (rest[end] == '/') return std::string(rest.substr(end));
  return "/" + std::string(rest.substr(end));
}

std::optional<HttpResponse> framing_refusal(const HttpRequest& head, const HeadFraming& framing) {
  // The version is ten times the major plus the minor, 11 for HTTP/1.1, so every 1.x passes. The
  // first check that fails picks the reply.
  if (framing.version < 10 || framing.version >= 20) {
    return closing(505, "HTTP version not supported");
  }

  std::vector<std::string> codings;
  bool has_coding_field = false;
  // `host` points at the last Host field inside `head`; it is used only once more than one has
  // been refused.
  int hosts = 0;
  const std::string* host = nullptr;
  for (const HttpHeader& h : head.headers) {
    if (header_name_equal(h.name, "transfer-encoding")) {
      has_coding_field = true;
      append_list(h.value, codings);
    } else if (header_name_equal(h.name, "host")) {
      ++hosts;
      host = &h.value;
    }
  }
  if (has_coding_field) {
    // An HTTP/1.0 peer may not know the coding at all: its framing is
    // faulty whatever the header says.
    if (framing.version == 10) return closing(400, "Transfer-Encoding on an HTTP/1.0 request");
    // The presence of the field is tracked apart from its elements, so an empty Transfer-Encoding
    // is refused here and not taken for none. The test for empty must come before back().
    if (codings.empty() || codings.back() != "chunked" || !framing.chunked) {
      return closing(400, "the request body must end in the chunked coding");
    }
    // The last element is known to be "chunked" and is skipped. "chunked, chunked" is thus a 400,
    // while "gzip, chunked" gets past the loop and is a 501.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return closing(400, "the chunked coding applied twice");
    }
    if (codings.size() > 1) return closing(501, "unsupported transfer coding");
  }

  if (hosts > 1) return closing(400, "more than one Host header");
  if (hosts == 0 && framing.version >= 11) return closing(400, "missing Host header");
  if (host && !is_valid_host(*host)) return closing(400, "invalid Host header");

  return std::nullopt;
}

// Accepts "*" for OPTIONS, an absolute http or https URL, and a path starting with "/". A bare
// "host:443" is refused.
bool is_request_target(std::string_view method, std::string_view target) {
  if (target == "*") return method == "OPTIONS";
  std::string_view path_and_query = target;
  if (const std::size_t scheme = scheme_length(target); scheme > 0) {
    const std::string_view authority = target_authority(target);
    if (authority.empty()) return false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      const char c = authority[i];
      if (c == '%') {
        if (i + 2 >= authority.size() || !is_hex(authority[i + 1]) || !is_hex(authority[i + 2])) {
          return false;
        }
        i += 2;
      } else if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '@' && c != '[' && c != ']') {
        return false;
      }
    }
    path_and_query = target.substr(scheme + authority.size());
    if (path_and_query.empty()) return true;
    // The authority ends at "/", "?" or "#", so this turns away a fragment that follows it
    // directly.
    if (path_and_query.front() != '/' && path_and_query.front() != '?') return false;
  } else if (target.empty() || target.front() != '/') {
    return false;
  }
  // The path's segments, then the query: pchar, "/" and (after the first
  // "?") "?"; no fragment, no space, no byte outside ASCII.
  for (std::size_t i = 0; i < path_and_query.size(); ++i) {
    const char c = path_and_query[i];
    if (c == '%') {
      if (i + 2 >= path_and_query.size() || !is_hex(path_and_query[i + 1]) ||
          !is_hex(path_and_query[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && c != ':' && c != '@' && c != '/' && c != '?') {
      return false;
    }
  }
  return true;
}

RefusedLine classify_refused_line(std::string_view line) {
  // Only the first line counts; without a newline the whole text is taken. A "\r" before it stays
  // and is allowed for below.
  line = line.substr(0, line.find('\n'));
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  if (!is_request_target(method, target)) return {};
  const std::string_view version = line.substr(second + 1);
  // "HTTP/d.d", then the line's end or nothing yet.
  if (version.size() < 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return {};
  }
  const std::string_view after = version.substr(8);
  if (!after.empty() && after != "\r") return {};
  if (version[5] != '1') return {RefusedLine::Kind::kOtherMajor};
  // 1.0 and 1.1 are versions in use, so the version is not what was wrong with the line.
  if (version[7] <= '1') return {};
  // The offset of the minor digit in the line: "GET /a HTTP/1.7" has its second space at 6, and 6
  // + 1 + 7 = 14 is the 7.
  return {RefusedLine::Kind::kNewerMinor, second + 1 + 7};
}

HttpResponse malformed_request_line() {
  return api_error(error_code::kInvalid, "malformed request line").response();
}

std::string_view target_authority(std::string_view target) {
  const std::size_t scheme = scheme_length(target);
  if (scheme == 0) return {};
  const std::string_view rest = target.substr(scheme);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_loopback_host(std::string_view host) {
  if (host.empty()) return true;
  // Without its port; an IPv6 literal keeps its brackets.
  std::string_view name = host;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(0, close + 1);
  } else if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  // "localhost" has nine letters, so names of another length need no lowered copy.
  if (name.size() == 9) {
    std::string lower;
    for (char c : name) lower.push_back(ascii_lower(c));
    if (lower == "localhost") return true;
  }
  // The port was cut off above, so ":0" stands in to give the parser an address with a port. A
  // name that does not parse is not loopback.
  auto address = parse_socket_address(std::string(name) + ":0");
  return address && address->ip.is_loopback();
}

HttpResponse foreign_host_response() {
  return api_error(error_code::kForbidden, "this server answers only requests to a loopback host")
      .response();
}

}  // namespace brelk
