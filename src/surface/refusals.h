// The fixed refusals of the session routes, each text written here once;
// the status of each comes from the one table of codes (api/error_reply.h).
// A failure a route only passes on goes through api_error(const Error&),
// which takes status and code from its kind, or storage_failure.
#ifndef BRELK_SURFACE_REFUSALS_H_
#define BRELK_SURFACE_REFUSALS_H_

#include "http/api_error.h"

namespace brelk::refusal {

// not_found "session not found".
inline ApiError session_not_found() { return api_error(error_code::kNotFound, "session not found"); }

// invalid "invalid session id".
inline ApiError invalid_session_id() { return api_error(error_code::kInvalid, "invalid session id"); }

// invalid "invalid id": an identifier of the path or the body of a stop or
// an approval.
inline ApiError invalid_id() { return api_error(error_code::kInvalid, "invalid id"); }

// conflict "run_id is not current".
inline ApiError run_not_current() { return api_error(error_code::kConflict, "run_id is not current"); }

// idempotency_conflict "command_id reused with different payload": a
// session or a message command repeated with another request.
inline ApiError command_reused() {
  return api_error(error_code::kIdempotencyConflict, "command_id reused with different payload");
}

// forbidden "file does not belong to this session".
inline ApiError file_not_in_session() {
  return api_error(error_code::kForbidden, "file does not belong to this session");
}

}  // namespace brelk::refusal

#endif  // BRELK_SURFACE_REFUSALS_H_
