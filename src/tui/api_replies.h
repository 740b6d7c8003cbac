// How a client of the API reads what a running core answers: the error
// envelope, the session record, the messages of a history, and the one
// error text a failed request ends as.
//
// The records mirror the server's but are the client's own reading of them:
// members in any order, unknown ones skipped, a member given twice or a
// required one missing refused, nothing but white space after the value.
#ifndef BRELK_TUI_API_REPLIES_H_
#define BRELK_TUI_API_REPLIES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_struct.h"
#include "store/api_event.h"

namespace brelk::client {

struct ErrorBody {
  std::string code;
  std::string message;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("code", s.code, FieldRule::kRequired);
    f("message", s.message, FieldRule::kRequired);
  }
};

// The body of every error reply: {"error": {"code": ..., "message": ...}}.
struct ApiError {
  ErrorBody error;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("error", s.error, FieldRule::kRequired);
  }
};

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

void json_read(JsonReader& r, ErrorBody& body);
void json_read(JsonReader& r, ApiError& error);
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

// The error envelope of a reply body.
Result<client::ApiError> parse_api_error(std::string_view body);

// One history message from its JSON text.
Result<client::TranscriptMessage> deserialize_transcript_message(std::string_view text);

// The text of a reply whose status is outside 200-299: "{code}: {message}"
// for an error envelope, else "HTTP {status} {reason}: {body}" with the body
// made valid UTF-8.
std::string error_status_text(long status, std::string_view body);

// The text of a 2xx reply that is not what was expected.
Error invalid_reply(const Error& why);

// A 2xx body as the record T, or "invalid API response: {}".
template <class T>
Result<T> read_reply(std::string_view body) {
  auto value = client::read_whole<T>(body);
  if (!value) return invalid_reply(value.error());
  return value;
}

// A 2xx body as any JSON value (a key given twice keeps the later value).
Result<boost::json::value> read_json_reply(std::string_view body);

}  // namespace brelk

#endif  // BRELK_TUI_API_REPLIES_H_
