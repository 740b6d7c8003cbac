// The one shape of every error the API reports: an HTTP status and the body
// {"error":{"code":...,"message":...}}, compact, as application/json. The
// codes and the body are the API's (api/error_reply.h).
#ifndef BRELK_SURFACE_API_ERROR_H_
#define BRELK_SURFACE_API_ERROR_H_

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/error_reply.h"
#include "base/error.h"
#include "store/store_records.h"
#include "surface/http_message.h"

namespace brelk {

// An error a handler carries until its reply is written.
struct ApiError {
  unsigned status = 500;
  std::string code;
  std::string message;

  HttpResponse response() const;
};

ApiError api_error(unsigned status, std::string_view code, std::string message);

// A failure whose route fixes neither status nor code: both from its kind.
ApiError api_error(const Error& error);

// A session's transcript that would not open for writing: 409
// session_owned when another writer holds it, else as api_error(error).
HttpResponse transcript_open_refusal(const Error& error);

// 503 shutting_down: a request that would make a session the server no
// longer keeps.
HttpResponse shutting_down_response();

// The finished reply, for the pairing and paired-client handlers.
HttpResponse pairing_error(unsigned status, std::string_view code, std::string message);

// 401 {"error":{"code":"unauthorized","message":"Bearer token required"}}.
HttpResponse unauthorized_response();

// The reply to an upload, new or repeated: {"attachment_id", "bytes",
// "mime", "name", "path"} of the stored attachment.
boost::json::object attachment_reply_json(const Attachment& attachment);

}  // namespace brelk

#endif  // BRELK_SURFACE_API_ERROR_H_
