#include "http/api_error.h"

namespace brelk {

HttpResponse ApiError::response() const {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = error_body_text(code, message);
  return r;
}

ApiError api_error(unsigned status, std::string_view code, std::string message) {
  return ApiError{status, std::string(code), std::move(message)};
}

ApiError api_error(const Error& error) {
  const ErrorStatus picked = error_status(error.kind());
  return api_error(picked.status, picked.code, error.message());
}

HttpResponse pairing_error(unsigned status, std::string_view code, std::string message) {
  return api_error(status, code, std::move(message)).response();
}

HttpResponse unauthorized_response() {
  return api_error(401, error_code::kUnauthorized, "Bearer token required").response();
}

}  // namespace brelk
