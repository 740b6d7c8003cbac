#include "surface/api_error.h"

#include "base/json_write.h"

namespace brelk {

std::string error_body_text(std::string_view code, std::string_view message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return out;
}

HttpResponse ApiError::response() const {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = error_body_text(code, message);
  return r;
}

ApiError api_error(unsigned status, std::string code, std::string message) {
  return ApiError{status, std::move(code), std::move(message)};
}

HttpResponse pairing_error(unsigned status, std::string code, std::string message) {
  return api_error(status, std::move(code), std::move(message)).response();
}

HttpResponse unauthorized_response() {
  return api_error(401, "unauthorized", "Bearer token required").response();
}

boost::json::object attachment_reply_json(const Attachment& attachment) {
  return boost::json::object{{"attachment_id", attachment.attachment_id},
                             {"bytes", attachment.part.bytes},
                             {"mime", attachment.part.mime},
                             {"name", attachment.name},
                             {"path", attachment.part.path}};
}

}  // namespace brelk
