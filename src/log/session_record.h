// The API's record of one session, as the session index fills it from
// transcripts, and the states a session goes through. Fields in the order
// the API writes them. A state is a word only where it is written or read
// (JSON, the store's rows); everywhere else it is the enum, changed by one
// function.
#ifndef BRELK_LOG_SESSION_RECORD_H_
#define BRELK_LOG_SESSION_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_read.h"
#include "base/json_write.h"

namespace brelk {

enum class SessionState {
  kIdle,
  kRunning,
  kStopping,
  kInterrupted,
  kError,
  kFailed,  // a sub-agent whose last run did not end "ok"
};

// "idle", "running", "stopping", "interrupted", "error", "failed".
std::string_view session_state_name(SessionState state);
// The state of that name; none for any other text.
std::optional<SessionState> session_state_named(std::string_view name);

// A run of the API is going: "running" or "stopping".
bool is_run_going(SessionState state);

// What moves a session's state: its runs through the API.
enum class SessionStep {
  kRunStarted,      // a message starts a run
  kStopAsked,       // a stop names the current run
  kRunEnded,        // the run closed by its own end
  kRunFailed,       // the run could not start
  kRunInterrupted,  // the server ended while it went
};

// The one transition of a session's state. A stop makes any state
// "stopping" (the run id alone decides whether it applies); an interruption
// changes only a state whose run is going.
SessionState session_state_after(SessionState state, SessionStep step);

struct Session {
  std::string id;
  std::string surface;
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> parent;
  std::optional<std::string> model;
  SessionState state = SessionState::kIdle;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
  std::optional<std::uint64_t> turns;
  std::optional<std::string> done;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> done_at;
  bool operator==(const Session&) const = default;
};

// The state as a record field: its name; another word fails the read.
void json_read(JsonReader& r, SessionState& state);
inline void json_write(JsonWriter& w, SessionState state) { w.string(session_state_name(state)); }

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_RECORD_H_
