// The error replies and reply bodies of the session routes, in the API's
// envelope (http/api_error.h).
#ifndef BRELK_SURFACE_SESSION_REPLIES_H_
#define BRELK_SURFACE_SESSION_REPLIES_H_

#include <boost/json/object.hpp>

#include "base/error.h"
#include "http/http_message.h"
#include "store/store_records.h"

namespace brelk {

// A session's transcript that would not open for writing: 409
// session_owned when another writer holds it, else as api_error(error).
HttpResponse transcript_open_refusal(const Error& error);

// 503 shutting_down: a request that would make a session the server no
// longer keeps.
HttpResponse shutting_down_response();

// The reply to an upload, new or repeated: {"attachment_id", "bytes",
// "mime", "name", "path"} of the stored attachment.
boost::json::object attachment_reply_json(const Attachment& attachment);

}  // namespace brelk

#endif  // BRELK_SURFACE_SESSION_REPLIES_H_
