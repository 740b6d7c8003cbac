/*
 * Turns API reply bodies into either a parsed JSON value or a single error text, preferring the
 * core's own error envelope to the bare HTTP status.
 */
#include "tui/api_replies.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "http_client/http_status.h"

namespace brelk {

std::string error_status_text(long status, std::string_view body) {
  if (auto envelope = parse_api_error(body)) {
    return fmt::format("{}: {}", envelope->error.code, envelope->error.message);
  }
  // Invalid bytes are replaced, so even a binary error page gives valid text.
  return fmt::format("HTTP {}: {}", http_status_text(status), to_valid_utf8(body));
}

Error invalid_reply(const Error& why) {
  return Error(fmt::format("invalid API response: {}", why.message()));
}

Result<boost::json::value> read_json_reply(std::string_view body) {
  auto value = parse_json(body, JsonDuplicates::kKeepLast);
  if (!value) return invalid_reply(value.error());
  return value;
}

}  // namespace brelk
