#include "http/request_framing.h"

#include <vector>

#include "base/text.h"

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
      if (i + 2 >= name.size()) return false;
      if (!is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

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
  if (value.empty()) return true;
  std::string_view port;
  if (value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !is_ip_literal(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    return is_port(rest.substr(1));
  }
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
  if (framing.version < 10 || framing.version >= 20) {
    return closing(505, "HTTP version not supported");
  }

  std::vector<std::string> codings;
  bool has_coding_field = false;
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
    if (codings.empty() || codings.back() != "chunked" || !framing.chunked) {
      return closing(400, "the request body must end in the chunked coding");
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return closing(400, "the chunked coding applied twice");
    }
    if (codings.size() > 1) return closing(501, "unsupported transfer coding");
  }

  if (hosts > 1) return closing(400, "more than one Host header");
  if (hosts == 0 && framing.version >= 11) return closing(400, "missing Host header");
  if (host && !is_valid_host(*host)) return closing(400, "invalid Host header");

  const std::string_view target = head.target;
  const bool origin = !target.empty() && target.front() == '/';
  const bool absolute = scheme_length(target) > 0;
  const bool asterisk = target == "*" && head.method == "OPTIONS";
  if (!origin && !absolute && !asterisk) return closing(400, "invalid request target");
  return std::nullopt;
}

}  // namespace brelk
