/*
 * Turns a reply code or a failure into a status, code and message, and on request into the
 * finished JSON response. The overloads lead to one helper, so status and code are picked
 * together.
 */
#include "http/api_error.h"

namespace brelk {

namespace {

// Copies the code into a string of its own, so the error does not depend on the table's text.
ApiError picked_error(ErrorStatus picked, std::string message) {
  return ApiError{picked.status, std::string(picked.code), std::move(message)};
}

}  // namespace

HttpResponse ApiError::response() const {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = error_body_text(code, message);
  return r;
}

ApiError api_error(ErrorReply reply, std::string message) {
  return picked_error(reply.picked(), std::move(message));
}

ApiError api_error(const Error& error) {
  return picked_error(error_status(error.kind()), error.message());
}

// Passes on only the text; the failure's kind is dropped here and cannot change the status.
ApiError storage_failure(const Error& error) { return storage_failure(error.message()); }

ApiError storage_failure(std::string message) {
  return api_error(error_code::kStorage, std::move(message));
}

HttpResponse pairing_error(ErrorReply reply, std::string message) {
  return api_error(reply, std::move(message)).response();
}

HttpResponse unauthorized_response() {
  return api_error(error_code::kUnauthorized, "Bearer token required").response();
}

}  // namespace brelk
