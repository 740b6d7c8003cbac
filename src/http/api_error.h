// The one shape of every error the API reports: an HTTP status and the body
// {"error":{"code":...,"message":...}}, compact, as application/json. The
// codes and the body are the API's (api/error_reply.h).
#ifndef BRELK_HTTP_API_ERROR_H_
#define BRELK_HTTP_API_ERROR_H_

#include <string>
#include <string_view>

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

ApiError api_error(unsigned status, std::string_view code, std::string message);

// A failure whose route fixes neither status nor code: both from its kind.
ApiError api_error(const Error& error);

// The finished reply, for the pairing and paired-client handlers.
HttpResponse pairing_error(unsigned status, std::string_view code, std::string message);

// 401 {"error":{"code":"unauthorized","message":"Bearer token required"}}.
HttpResponse unauthorized_response();

}  // namespace brelk

#endif  // BRELK_HTTP_API_ERROR_H_
