// The one shape of every error the API reports: an HTTP status and the body
// {"error":{"code":...,"message":...}}, compact, as application/json. The
// codes, the status of each and the body are the API's (api/error_reply.h).
#ifndef BRELK_HTTP_API_ERROR_H_
#define BRELK_HTTP_API_ERROR_H_

#include <string>

#include "api/error_reply.h"
#include "base/error.h"
#include "http/http_message.h"

namespace brelk {

// An error a handler carries until its reply is written.
struct ApiError {
  unsigned status = 500;
  std::string code;
  std::string message;

  HttpResponse response() const;
};

// The code's reply with a message: its status comes from the one table
// (api/error_reply.h), never from the caller.
ApiError api_error(ErrorReply reply, std::string message);

// A failure whose route fixes no code of its own: status and code from its
// kind.
ApiError api_error(const Error& error);

// A store, file or directory operation that failed while serving: 500
// storage with the failure's text, whatever its kind. A file that vanished
// under the server is the server's failure, not a target the caller named
// wrongly.
ApiError storage_failure(const Error& error);
// The same for a failure known only by its text (a scan's, an exception's).
ApiError storage_failure(std::string message);

// The finished reply, for the pairing and paired-client handlers.
HttpResponse pairing_error(ErrorReply reply, std::string message);

// 401 {"error":{"code":"unauthorized","message":"Bearer token required"}}.
HttpResponse unauthorized_response();

}  // namespace brelk

#endif  // BRELK_HTTP_API_ERROR_H_
