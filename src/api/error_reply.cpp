/*
 * Maps a failure's kind to the status and code a client sees, and writes and reads the JSON body
 * that carries the code. The pairs come from the header's table through ErrorReply, so a code
 * without a row stops the build; kBusy, for example, gives 409 with busy.
 */
#include "api/error_reply.h"

#include "base/json_write.h"

namespace brelk {

ErrorStatus error_status(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput:
      return ErrorReply(error_code::kInvalid).picked();
    case ErrorKind::kNotFound:
      return ErrorReply(error_code::kNotFound).picked();
    case ErrorKind::kBusy:
      return ErrorReply(error_code::kBusy).picked();
    case ErrorKind::kCancelled:
      return ErrorReply(error_code::kCancelled).picked();
    case ErrorKind::kStorage:
      return ErrorReply(error_code::kStorage).picked();
    case ErrorKind::kModelServer:
      return ErrorReply(error_code::kModelServer).picked();
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a new kind. Until it has a case, it gets the internal reply below.
    case ErrorKind::kOther:
      break;
  }
  return ErrorReply(error_code::kInternal).picked();
}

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

namespace client {

void json_read(JsonReader& r, ErrorBody& body) { read_record(r, body, "struct ErrorBody"); }
void json_read(JsonReader& r, ApiError& error) { read_record(r, error, "struct ApiError"); }

}  // namespace client

Result<client::ApiError> parse_api_error(std::string_view body) {
  JsonReader r(body);
  client::ApiError error;
  client::json_read(r, error);
  // The reader holds the first check back to here, so one test covers the record and the end of
  // the input.
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return error;
}

}  // namespace brelk
