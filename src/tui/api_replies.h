// How the terminal client reads what a running core answers: the one error
// text a failed request ends as, and the checks of a 2xx body. The reply
// records themselves are the API's (api/replies.h).
#ifndef BRELK_TUI_API_REPLIES_H_
#define BRELK_TUI_API_REPLIES_H_

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/error_reply.h"
#include "api/replies.h"
#include "base/error.h"

namespace brelk {

// The text of a reply whose status is outside 200-299: "{code}: {message}"
// for an error envelope, else "HTTP {status} {reason}: {body}" with the body
// made valid UTF-8.
std::string error_status_text(long status, std::string_view body);

// The text of a 2xx reply that is not what was expected.
Error invalid_reply(const Error& why);

// A 2xx body as the record T, or "invalid API response: {}".
template <class T>
Result<T> read_reply(std::string_view body) {
  auto value = client::read_whole<T>(body);
  if (!value) return invalid_reply(value.error());
  return value;
}

// A 2xx body as any JSON value (a key given twice keeps the later value).
Result<boost::json::value> read_json_reply(std::string_view body);

}  // namespace brelk

#endif  // BRELK_TUI_API_REPLIES_H_
