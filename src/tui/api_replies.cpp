#include "tui/api_replies.h"

#include "base/unicode.h"
#include "model/llm.h"

namespace brelk {

namespace client {

void json_read(JsonReader& r, ErrorBody& body) { read_record(r, body, "struct ErrorBody"); }
void json_read(JsonReader& r, ApiError& error) { read_record(r, error, "struct ApiError"); }
void json_read(JsonReader& r, TranscriptMessage& message) {
  read_record(r, message, "struct TranscriptMessage");
}
void json_read(JsonReader& r, Session& session) { read_record(r, session, "struct Session"); }
void json_read(JsonReader& r, Sessions& sessions) { read_record(r, sessions, "struct Sessions"); }
void json_read(JsonReader& r, History& history) { read_record(r, history, "struct History"); }
void json_read(JsonReader& r, Accepted& accepted) { read_record(r, accepted, "struct Accepted"); }
void json_read(JsonReader& r, std::optional<std::vector<TranscriptMessage>>& messages) {
  if (r.read_null_if_present()) {
    messages.reset();
    return;
  }
  json_read(r, messages.emplace());
}

}  // namespace client

Result<client::ApiError> parse_api_error(std::string_view body) { return client::read_whole<client::ApiError>(body); }

Result<client::TranscriptMessage> deserialize_transcript_message(std::string_view text) {
  return client::read_whole<client::TranscriptMessage>(text);
}

std::string error_status_text(long status, std::string_view body) {
  if (auto envelope = parse_api_error(body)) {
    return fmt::format("{}: {}", envelope->error.code, envelope->error.message);
  }
  return fmt::format("HTTP {}: {}", http_status_text(status), to_valid_utf8(body));
}

Error invalid_reply(const Error& why) { return Error(fmt::format("invalid API response: {}", why.message())); }

Result<boost::json::value> read_json_reply(std::string_view body) {
  auto value = parse_json(body, JsonDuplicates::kKeepLast);
  if (!value) return invalid_reply(value.error());
  return value;
}

}  // namespace brelk
