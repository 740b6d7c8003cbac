/*
 * Turns failures into HTTP replies, and a stored attachment into its JSON. The helpers that return
 * a reply first build an ApiError and then call its response(), so status, content type and body
 * are put together in one place. An Error gets its status and code from its kind.
 */
#include "surface/api_error.h"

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

// Busy is caught before the general mapping by kind, which knows nothing of sessions being owned.
HttpResponse transcript_open_refusal(const Error& error) {
  if (error.kind() == ErrorKind::kBusy) {
    return api_error(409, error_code::kSessionOwned, error.message()).response();
  }
  return api_error(error).response();
}

HttpResponse pairing_error(unsigned status, std::string_view code, std::string message) {
  return api_error(status, code, std::move(message)).response();
}

HttpResponse shutting_down_response() {
  return api_error(503, error_code::kShuttingDown, "server is shutting down").response();
}

HttpResponse unauthorized_response() {
  return api_error(401, error_code::kUnauthorized, "Bearer token required").response();
}

// The id and name come from the attachment itself, the other fields from its part.
boost::json::object attachment_reply_json(const Attachment& attachment) {
  return boost::json::object{{"attachment_id", attachment.attachment_id},
                             {"bytes", attachment.part.bytes},
                             {"mime", attachment.part.mime},
                             {"name", attachment.name},
                             {"path", attachment.part.path}};
}

}  // namespace brelk
