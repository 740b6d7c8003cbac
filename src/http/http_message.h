// The server's plain request and response records. Handlers take and return
// these; only the HTTP layer (http_server.cpp) knows the wire library, so
// handlers and the route table are tested without sockets.
#ifndef BRELK_HTTP_HTTP_MESSAGE_H_
#define BRELK_HTTP_HTTP_MESSAGE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "http/direct_writer.h"

namespace brelk {

struct HttpHeader {
  std::string name;
  std::string value;
};

// ASCII case-insensitive comparison, the rule for header names.
bool header_name_equal(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;               // as sent: "GET", "POST", ...
  std::string target;               // the raw request target: "/v1/x?a=b"
  std::vector<HttpHeader> headers;  // arrival order, duplicates kept
  std::string body;

  // The raw path before "?", not percent-decoded.
  std::string_view path() const;
  // The raw text after the first "?", or nullopt when the target has none.
  std::optional<std::string_view> query() const;
  // The first header of that name, or nullptr.
  const std::string* header(std::string_view name) const;
};

// Decodes %XX escapes; a "%" not followed by two hexadecimal digits stays
// as it is. The result may hold any byte.
std::string percent_decode(std::string_view text);

// The query's name/value pairs in order, form-decoded ("+" is a space, %XX
// escapes). A name or value that holds NUL or is not UTF-8 refuses the
// whole query, so no such value ever reaches a file call.
Result<std::vector<std::pair<std::string, std::string>>> decoded_query(const HttpRequest& request);

// The writing end of a streamed reply (server-sent events). write() returns
// false once the client is gone; the producer should then return.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<bool> write(std::string data) = 0;

  // The connection, for writers outside the stream's own task that send
  // whole body chunks without waiting, while the stream itself
  // writes nothing; none when the reply is not chunked on a socket.
  virtual std::optional<DirectWriter> direct_writer() const { return std::nullopt; }
  // Bytes already framed as chunks: the rest of one such a writer began.
  virtual boost::asio::awaitable<bool> write_framed(std::string bytes);
  // Completes once the client has closed its end of the connection, so that
  // a stream with nothing to send ends then rather than at its next failed
  // write. Where that cannot be told it waits until cancelled.
  virtual boost::asio::awaitable<void> peer_closed();
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the reply is sent with the headers above and a body produced
  // piece by piece by this function for as long as it runs.
  std::function<boost::asio::awaitable<void>(ResponseStream&)> stream;

  // Replaces every header of that name with one of this value.
  void set_header(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;

  // A compact JSON body, object keys in ascending byte order.
  static HttpResponse json(unsigned status, const boost::json::value& body);
  static HttpResponse text(unsigned status, std::string body);
  static HttpResponse empty(unsigned status);
};

// The body of a request whose handler reads it as JSON. Refusals are the
// HTTP layer's own plain-text replies: 415 without a JSON content type, 400
// for text that is not JSON, so the handler only sees a parsed value.
struct JsonBody {
  std::optional<boost::json::value> value;
  std::optional<HttpResponse> refusal;
};
JsonBody read_json_body(const HttpRequest& request, JsonDuplicates duplicates = JsonDuplicates::kRefuse);

// A refusal for a body that parsed but does not have the shape a handler
// expects (422, plain text).
HttpResponse json_shape_refusal(std::string_view what);

// A required string member of a body object, or the 422 naming it.
std::optional<HttpResponse> read_string_member(const boost::json::object& body, std::string_view name,
                                               std::string& out);

}  // namespace brelk

#endif  // BRELK_HTTP_HTTP_MESSAGE_H_
