// The body of every error the API answers with,
// {"error":{"code":...,"message":...}}: the codes it carries, the status
// and code an error's kind stands for where a route does not fix them
// itself, the server's writer of the body and the clients' reader of it.
#ifndef BRELK_API_ERROR_REPLY_H_
#define BRELK_API_ERROR_REPLY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_struct.h"

namespace brelk {

namespace error_code {

inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kInvalidImage = "invalid_image";
inline constexpr std::string_view kInvalidTools = "invalid_tools";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kPairing = "pairing";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kExists = "exists";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kSessionOwned = "session_owned";
inline constexpr std::string_view kIdempotencyConflict = "idempotency_conflict";
inline constexpr std::string_view kRunActive = "run_active";
inline constexpr std::string_view kToolExpired = "tool_expired";
inline constexpr std::string_view kResultConflict = "result_conflict";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kStorage = "storage";
inline constexpr std::string_view kHistoryRead = "history_read";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kShuttingDown = "shutting_down";
// Only through error_status: kinds no route names a code for.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kModelServer = "model_server";
inline constexpr std::string_view kInternal = "internal";

}  // namespace error_code

struct ErrorStatus {
  unsigned status;
  std::string_view code;
};

// The one table from an error's kind to the reply's status and code, for
// the failures whose route does not fix either.
ErrorStatus error_status(ErrorKind kind);

// The body, compact, keys in the order shown above.
std::string error_body_text(std::string_view code, std::string_view message);

namespace client {

struct ErrorBody {
  std::string code;
  std::string message;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("code", s.code, FieldRule::kRequired);
    f("message", s.message, FieldRule::kRequired);
  }
};

// The whole body: {"error": {"code": ..., "message": ...}}.
struct ApiError {
  ErrorBody error;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error, FieldRule::kRequired);
  }
};

void json_read(JsonReader& r, ErrorBody& body);
void json_read(JsonReader& r, ApiError& error);

}  // namespace client

// The error body of a reply, read whole.
Result<client::ApiError> parse_api_error(std::string_view body);

}  // namespace brelk

#endif  // BRELK_API_ERROR_REPLY_H_
