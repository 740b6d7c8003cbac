// The API server's state as it keeps it in memory and in its SQLite store:
// stored user messages, uploaded attachments, and the nine maps of `Store`.
// Maps iterate in ascending byte order of their keys; lists keep their order.
#ifndef BRELK_STORE_STORE_RECORDS_H_
#define BRELK_STORE_STORE_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/event.h"
#include "base/json_struct.h"
#include "log/attach.h"
#include "log/session_record.h"

namespace brelk {

// A message is born accepted (a run is going, it joins it) or applied (it
// starts a run); an accepted one is later applied (it starts the next run)
// or cancelled (no run will take it).
enum class MessageState { kAccepted, kApplied, kCancelled };

// "accepted", "applied", "cancelled".
std::string_view message_state_name(MessageState state);
// The state of that name; none for any other text.
std::optional<MessageState> message_state_named(std::string_view name);

// What happens to an accepted message later.
enum class MessageStep {
  kTakenByRun,      // the run it waited for put it into its transcript
  kTakenByNextRun,  // the run it waited for ended without it: it starts the next
  kCancelled,       // a stop, a failed run or recovery: no run will take it
};

// The one transition of a message's state; only an accepted message moves,
// and a cancelled one that its run had taken all the same.
MessageState message_state_after(MessageState state, MessageStep step);

// The state as a record field: its name; another word fails the read.
void json_read(JsonReader& r, MessageState& state);
inline void json_write(JsonWriter& w, MessageState state) { w.string(message_state_name(state)); }

// A user message posted to a session through the API.
struct Message {
  std::string id;
  std::string command_id;
  std::string text;
  std::vector<std::string> attachment_ids;
  MessageState state = MessageState::kAccepted;
  std::optional<std::string> run_id;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, FieldRule::kRequired);
    f("command_id", s.command_id, FieldRule::kRequired);
    f("text", s.text, FieldRule::kRequired);
    f("attachment_ids", s.attachment_ids, FieldRule::kDefault);
    f("state", s.state, FieldRule::kRequired);
    f("run_id", s.run_id, FieldRule::kDefaultByName);
  }
  bool operator==(const Message&) const = default;
};

// An uploaded attachment of a session.
struct Attachment {
  std::string attachment_id;
  std::string command_id;
  std::string filename;
  std::string name;
  Part part;
  std::string sha256;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("attachment_id", s.attachment_id, FieldRule::kRequired);
    f("command_id", s.command_id, FieldRule::kRequired);
    f("filename", s.filename, FieldRule::kRequired);
    f("name", s.name, FieldRule::kRequired);
    f("part", s.part, FieldRule::kRequired);
    f("sha256", s.sha256, FieldRule::kRequired);
  }
  bool operator==(const Attachment&) const = default;
};

struct Store {
  std::map<std::string, Session> sessions;                               // by session id
  std::map<std::string, std::vector<Event>> events;                      // by session id, seq order
  std::map<std::string, std::vector<Message>> messages;                  // by session id, posting order
  std::map<std::string, std::map<std::string, Attachment>> attachments;  // session id, attachment id
  std::map<std::string, boost::json::value> commands;                    // by command id
  std::map<std::string, std::vector<boost::json::value>> surface_tools;  // by session id
  std::map<std::string, boost::json::value> tool_results;                // by action id
  std::map<std::string, boost::json::value> tool_requests;               // by action id
  std::map<std::string, std::int64_t> reviews;                           // session id to turns
  bool operator==(const Store&) const = default;
};

// Session id to the last sequence number given to one of its events.
using EventSequences = std::map<std::string, std::int64_t>;

}  // namespace brelk

#endif  // BRELK_STORE_STORE_RECORDS_H_
