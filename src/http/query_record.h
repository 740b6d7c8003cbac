// A route's query string read as a record of named keys: each key at most
// once, the required ones present, other keys ignored. A query that does not
// fit is refused with the HTTP layer's own plain 400, before the handler's
// checks, as with JSON bodies.
#ifndef BRELK_HTTP_QUERY_RECORD_H_
#define BRELK_HTTP_QUERY_RECORD_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace brelk {

struct QueryKey {
  std::string_view name;
  bool required = false;
};

struct QueryRecord {
  std::map<std::string, std::string, std::less<>> values;  // the declared keys that came
  std::optional<HttpResponse> refusal;

  const std::string* get(std::string_view name) const;
};

QueryRecord read_query(const HttpRequest& request, std::initializer_list<QueryKey> keys);

// An unsigned decimal with an optional leading "+", as query numbers are
// written; none for anything else, "-1" and values past 2^64 - 1 included.
std::optional<std::uint64_t> parse_query_unsigned(std::string_view text);

// The refusal of a query value that is not what its key needs.
HttpResponse query_refusal(std::string_view what);

}  // namespace brelk

#endif  // BRELK_HTTP_QUERY_RECORD_H_
