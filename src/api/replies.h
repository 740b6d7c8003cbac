// The replies of the API that its clients read: a history's messages and
// events, the session record, the session list and the answer to a posted
// message, with the server's writer where both sides build the same reply.
//
// The records are the clients' reading of what the server writes: members
// in any order, unknown ones skipped, a member given twice or a required
// one missing refused, nothing but white space after the value.
#ifndef BRELK_API_REPLIES_H_
#define BRELK_API_REPLIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/event.h"
#include "base/error.h"
#include "base/json_read.h"
#include "base/json_struct.h"

namespace brelk::client {

// One message of a session history; an explicit null reads as absent.
struct TranscriptMessage {
  std::uint64_t seq = 0;
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<boost::json::array> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::int32_t> exit;
  std::optional<std::string> name;
  std::uint64_t ts = 0;
  std::optional<std::string> source;
  // What a stopped reply had streamed, where its run ended.
  bool stopped = false;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("seq", s.seq, FieldRule::kRequired);
    f("role", s.role, FieldRule::kRequired);
    f("content", s.content, FieldRule::kDefault);
    f("reasoning", s.reasoning, FieldRule::kDefault);
    f("tool_calls", s.tool_calls, FieldRule::kDefault);
    f("tool_call_id", s.tool_call_id, FieldRule::kDefault);
    f("exit", s.exit, FieldRule::kDefault);
    f("name", s.name, FieldRule::kDefault);
    f("ts", s.ts, FieldRule::kRequired);
    f("source", s.source, FieldRule::kDefault);
    f("stopped", s.stopped, FieldRule::kDefault);
  }
};

// The six fields of a session the client uses; the rest is skipped.
struct Session {
  std::string id;
  std::optional<std::string> run_id;
  std::string surface;
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
  std::string state;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("id", s.id, FieldRule::kRequired);
    f("run_id", s.run_id, FieldRule::kDefault);
    f("surface", s.surface, FieldRule::kRequired);
    f("context_budget", s.context_budget, FieldRule::kDefault);
    f("context_target", s.context_target, FieldRule::kDefault);
    f("state", s.state, FieldRule::kRequired);
  }
};

// The list reply: only its `sessions` are read.
struct Sessions {
  std::vector<Session> sessions;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("sessions", s.sessions, FieldRule::kRequired);
  }
};

// The history reply: the transcript's messages (absent or null: none), the
// stored events, and the event number the live stream continues after.
struct History {
  std::optional<std::vector<TranscriptMessage>> messages;
  std::vector<Event> events;
  std::uint64_t cursor = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("messages", s.messages, FieldRule::kDefault);
    f("events", s.events, FieldRule::kDefault);
    f("cursor", s.cursor, FieldRule::kRequired);
  }
};

// The reply to a posted message. `run_id` is null when the session runs
// without a run id (a detached sub-agent's run): still a valid reply.
struct Accepted {
  std::string message_id;
  std::optional<std::string> run_id;
  std::string state;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("message_id", s.message_id, FieldRule::kRequired);
    f("run_id", s.run_id, FieldRule::kRequired);
    f("state", s.state, FieldRule::kRequired);
  }
};

void json_read(JsonReader& r, TranscriptMessage& message);
void json_read(JsonReader& r, Session& session);
void json_read(JsonReader& r, Sessions& sessions);
void json_read(JsonReader& r, History& history);
void json_read(JsonReader& r, Accepted& accepted);
void json_read(JsonReader& r, std::optional<std::vector<TranscriptMessage>>& messages);

// A whole text as one record of type T; the reader's description on failure.
template <class T>
Result<T> read_whole(std::string_view text) {
  JsonReader r(text);
  T value;
  json_read(r, value);
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return value;
}

}  // namespace brelk::client

namespace brelk {

// The server's form of the reply to a posted message, keys in the record's
// order.
boost::json::object accepted_json(const client::Accepted& accepted);

}  // namespace brelk

#endif  // BRELK_API_REPLIES_H_
