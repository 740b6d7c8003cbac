/*
 * Implements the request and response records: header lookup, splitting the target into path and
 * query, decoding, and building replies. Query text is split at its separators first and decoded
 * afterwards, so an escaped "&" or "=" stays part of a name or value. The body helpers hand back a
 * ready refusal in place of a value, which a handler can return as it is.
 */
#include "http/http_message.h"

#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "base/text.h"
#include "base/unicode.h"

namespace brelk {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // No digit has a negative value, so callers can test for one with >= 0.
  return -1;
}

// The pointer leads into the given vector and holds only until those headers change.
const std::string* find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (header_name_equal(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a%2Bb+c"
// becomes "a+b c".
std::string form_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a "?" find returns npos, and substr then takes the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

const std::string* HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For "%41" the test is 2 < 3, and 4 * 16 + 1 = 65 gives "A". A trailing "%4" is too short and
    // is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> decoded_query(const HttpRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  auto query = request.query();
  if (!query) return out;
  std::string_view rest = *query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Empty pieces make no pair, so "a=1&&b=2" yields two.
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // In a piece without "=", eq is npos: the whole piece is the name and the value is empty.
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
    // Checked after decoding, because an escape such as "%00" or "%ff" becomes a refused byte only
    // then.
    for (const std::string* text : {&name, &value}) {
      if (text->find('\0') != std::string::npos || !is_valid_utf8(*text)) {
        return Error::invalid_input("Failed to deserialize query string");
      }
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void HttpResponse::set_header(std::string_view name, std::string value) {
  // The old entries go first, so the replacement stands last whatever place the header had.
  std::erase_if(headers, [&](const HttpHeader& h) { return header_name_equal(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

const std::string* HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpResponse HttpResponse::json(unsigned status, const boost::json::value& body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = to_json_text(body, JsonKeyOrder::kSorted);
  return r;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::empty(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// Sets exactly one of value and refusal; the content type is checked before the body is parsed.
JsonBody read_json_body(const HttpRequest& request, JsonDuplicates duplicates) {
  JsonBody out;
  // The media type's essence must be application/json or end in "+json".
  bool json_type = false;
  if (const std::string* type = request.header("content-type")) {
    std::string essence;
    // Parameters, blanks and case are dropped, so "Application/JSON; charset=utf-8" compares as
    // "application/json".
    for (char c : std::string_view(*type).substr(0, type->find(';'))) {
      if (c != ' ' && c != '\t') essence.push_back(ascii_lower(c));
    }
    json_type = essence == "application/json" ||
                (essence.starts_with("application/") && essence.ends_with("+json"));
  }
  if (!json_type) {
    out.refusal = HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
    return out;
  }
  auto parsed = parse_json(request.body, duplicates);
  if (!parsed) {
    out.refusal = HttpResponse::text(400, "Failed to parse the request body as JSON: " +
                                              parsed.error().message());
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

HttpResponse json_shape_refusal(std::string_view what) {
  return HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " +
                                     std::string(what));
}

// The returned value is the refusal, so nullopt means success. `out` is written only then.
std::optional<HttpResponse> read_string_member(const boost::json::object& body, std::string_view name,
                                               std::string& out) {
  const boost::json::value* v = body.if_contains(name);
  if (!v) return json_shape_refusal("missing field `" + std::string(name) + "`");
  if (!v->is_string())
    return json_shape_refusal(std::string(name) + ": invalid type, expected a string");
  out = std::string(v->get_string());
  return std::nullopt;
}

// The default for a stream without a chunked socket: it sends nothing and reports failure.
boost::asio::awaitable<bool> ResponseStream::write_framed(std::string) { co_return false; }

boost::asio::awaitable<void> ResponseStream::peer_closed() {
  // The latest possible time is never reached in practice, so the wait ends by cancellation, which
  // use_awaitable reports as an exception.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace brelk
