/*
 * Builds replies for session routes: two refusals, and the JSON body that describes a stored
 * attachment.
 */
#include "surface/session_replies.h"

#include "http/api_error.h"

namespace brelk {

HttpResponse transcript_open_refusal(const Error& error) {
  // Only a busy transcript is given the session_owned code; it keeps the error's own message, as
  // the other kinds leave their mapping to api_error.
  if (error.kind() == ErrorKind::kBusy) {
    return api_error(error_code::kSessionOwned, error.message()).response();
  }
  return api_error(error).response();
}

HttpResponse shutting_down_response() {
  return api_error(error_code::kShuttingDown, "server is shutting down").response();
}

boost::json::object attachment_reply_json(const Attachment& attachment) {
  return boost::json::object{{"attachment_id", attachment.attachment_id},
                             {"bytes", attachment.part.bytes},
                             {"mime", attachment.part.mime},
                             {"name", attachment.name},
                             {"path", attachment.part.path}};
}

}  // namespace brelk
