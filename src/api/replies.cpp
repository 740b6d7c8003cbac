/*
 * Reads each client record through read_record under its struct name, and builds the server's
 * reply to a posted message.
 */
#include "api/replies.h"

namespace brelk {

namespace client {

void json_read(JsonReader& r, TranscriptMessage& message) {
  read_record(r, message, "struct TranscriptMessage");
}
void json_read(JsonReader& r, Session& session) { read_record(r, session, "struct Session"); }
void json_read(JsonReader& r, Sessions& sessions) { read_record(r, sessions, "struct Sessions"); }
void json_read(JsonReader& r, History& history) { read_record(r, history, "struct History"); }
void json_read(JsonReader& r, Accepted& accepted) { read_record(r, accepted, "struct Accepted"); }
// Null clears the target. Anything else is read into a fresh vector, so `[]` gives a list that is
// present but empty.
void json_read(JsonReader& r, std::optional<std::vector<TranscriptMessage>>& messages) {
  if (r.read_null_if_present()) {
    messages.reset();
    return;
  }
  json_read(r, messages.emplace());
}

}  // namespace client

namespace json = boost::json;

json::object accepted_json(const client::Accepted& accepted) {
  json::object reply;
  reply["message_id"] = accepted.message_id;
  // Null is written out because the client's record requires the member to be there.
  reply["run_id"] = accepted.run_id ? json::value(*accepted.run_id) : json::value(nullptr);
  reply["state"] = accepted.state;
  return reply;
}

}  // namespace brelk
