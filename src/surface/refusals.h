// The refusals of the session routes whose status, code and text are the
// API's own, each written here once, and the one reply of a store that
// refused a write. A failure a route only passes on goes through
// api_error(const Error&), which takes status and code from its kind.
#ifndef BRELK_SURFACE_REFUSALS_H_
#define BRELK_SURFACE_REFUSALS_H_

#include <string>
#include <utility>

#include "base/error.h"
#include "http/api_error.h"

namespace brelk::refusal {

// 404 not_found "session not found".
inline ApiError session_not_found() {
  return api_error(404, error_code::kNotFound, "session not found");
}

// 400 invalid "invalid session id".
inline ApiError invalid_session_id() {
  return api_error(400, error_code::kInvalid, "invalid session id");
}

// 409 conflict "run_id is not current".
inline ApiError run_not_current() {
  return api_error(409, error_code::kConflict, "run_id is not current");
}

// 500 storage with the store's own text, whatever kind the store gave it.
inline ApiError storage(std::string message) {
  return api_error(500, error_code::kStorage, std::move(message));
}
inline ApiError storage(const Error& error) { return storage(error.message()); }

}  // namespace brelk::refusal

#endif  // BRELK_SURFACE_REFUSALS_H_
