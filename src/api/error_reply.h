// The body of every error the API answers with,
// {"error":{"code":...,"message":...}}: the codes it carries, the one table
// of the status each code is answered with (and the code an error's kind
// stands for), the server's writer of the body and the clients' reader of it.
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
inline constexpr std::string_view kUnavailable = "unavailable";
// Only through error_status: kinds no route names a code for.
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kModelServer = "model_server";
inline constexpr std::string_view kInternal = "internal";

}  // namespace error_code

// A reply's status and the code clients branch on; the same code may go
// with different statuses, so clients branch on the pair.
struct ErrorStatus {
  unsigned status;
  std::string_view code;

  friend constexpr bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
};

// The status each code is answered with. A code the server answers with
// has its row here, and only the pairs under unusual_status below answer it
// with another status.
inline constexpr ErrorStatus kErrorStatuses[] = {
    // The request is refused as it stands.
    {400, error_code::kInvalid},
    {400, error_code::kInvalidImage},
    {400, error_code::kInvalidTools},
    {413, error_code::kTooLarge},
    // Who asks is not let in.
    {401, error_code::kUnauthorized},
    {401, error_code::kPairing},
    {403, error_code::kForbidden},
    // What the request names is not there.
    {404, error_code::kNotFound},
    // The request meets a state that does not allow it.
    {409, error_code::kConflict},
    {409, error_code::kExists},
    {409, error_code::kBusy},
    {409, error_code::kSessionOwned},
    {409, error_code::kIdempotencyConflict},
    {409, error_code::kRunActive},
    {409, error_code::kToolExpired},
    {409, error_code::kResultConflict},
    {410, error_code::kGone},
    // The server failed, or a service it called did.
    {500, error_code::kStorage},
    {500, error_code::kHistoryRead},
    {500, error_code::kConfig},
    {500, error_code::kInternal},
    {502, error_code::kModelServer},
    {503, error_code::kCancelled},
    {503, error_code::kShuttingDown},
    {503, error_code::kUnavailable},
};

namespace unusual_status {

// A message naming an attachment its session does not have: the request
// is at fault, not a missing route target (the route's own 404 is "session
// not found"), yet clients have always branched on not_found for it.
inline constexpr ErrorStatus kAttachmentNotInSession{400, error_code::kNotFound};
// A pairing invitation that could not be started is the server's failure,
// not a refused claim.
inline constexpr ErrorStatus kPairingStartFailed{500, error_code::kPairing};

inline constexpr ErrorStatus kAll[] = {kAttachmentNotInSession, kPairingStartFailed};

}  // namespace unusual_status

namespace error_table_checks {

consteval bool each_code_once() {
  for (const ErrorStatus& a : kErrorStatuses) {
    int rows = 0;
    for (const ErrorStatus& b : kErrorStatuses) rows += a.code == b.code ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}

// An unusual pair is a code of the table at a status other than its row's.
consteval bool unusual_pairs_are_unusual() {
  for (const ErrorStatus& pair : unusual_status::kAll) {
    bool has_row = false;
    for (const ErrorStatus& row : kErrorStatuses) {
      if (row.code != pair.code) continue;
      has_row = true;
      if (row.status == pair.status) return false;
    }
    if (!has_row) return false;
  }
  return true;
}

static_assert(each_code_once(), "a code has one usual status");
static_assert(unusual_pairs_are_unusual(), "an unusual pair differs from its code's row");

}  // namespace error_table_checks

// What a route answers with: a code of kErrorStatuses at its own status, or
// one of the unusual pairs. Both are checked when compiled, so no route can
// pick a status of its own.
class ErrorReply {
 public:
  // Implicit, so a route names only the code: api_error(error_code::kBusy, …).
  consteval ErrorReply(std::string_view code) : picked_(usual(code)) {}
  consteval ErrorReply(ErrorStatus unusual) : picked_(listed(unusual)) {}

  constexpr unsigned status() const { return picked_.status; }
  constexpr std::string_view code() const { return picked_.code; }
  constexpr ErrorStatus picked() const { return picked_; }

 private:
  static consteval ErrorStatus usual(std::string_view code) {
    for (const ErrorStatus& row : kErrorStatuses) {
      if (row.code == code) return row;
    }
    throw "an error code without a row in kErrorStatuses";
  }
  static consteval ErrorStatus listed(ErrorStatus unusual) {
    for (const ErrorStatus& pair : unusual_status::kAll) {
      if (pair == unusual) return pair;
    }
    throw "an unusual status not listed in unusual_status";
  }

  ErrorStatus picked_;
};

// The reply a failure stands for by its kind alone, taken from the table.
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
