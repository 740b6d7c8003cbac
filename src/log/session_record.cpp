/*
 * Turns session states into words and back through one table of names, and works out the next
 * state from the current one and a step.
 */
#include "log/session_record.h"

#include <array>

#include "base/json_struct.h"

namespace brelk {

namespace {

// Indexed by the enum's value, so the order must match the declaration of SessionState:
// kInterrupted is 3 and gives "interrupted".
constexpr std::array<std::string_view, 6> kNames = {"idle",        "running", "stopping",
                                                    "interrupted", "error",   "failed"};

}  // namespace

std::string_view session_state_name(SessionState state) {
  return kNames[static_cast<std::size_t>(state)];
}

std::optional<SessionState> session_state_named(std::string_view name) {
  return enum_named<SessionState>(kNames, name);
}

bool is_run_going(SessionState state) {
  return state == SessionState::kRunning || state == SessionState::kStopping;
}

SessionState session_state_after(SessionState state, SessionStep step) {
  switch (step) {
    case SessionStep::kRunStarted:
      return SessionState::kRunning;
    case SessionStep::kStopAsked:
      return SessionState::kStopping;
    case SessionStep::kRunEnded:
      return SessionState::kIdle;
    case SessionStep::kRunFailed:
      return SessionState::kError;
    case SessionStep::kRunInterrupted:
      // A state whose run is already over keeps its outcome: kError stays kError, while kStopping
      // becomes kInterrupted.
      return is_run_going(state) ? SessionState::kInterrupted : state;
  }
  return state;
}

void json_read(JsonReader& r, SessionState& state) { read_enum_name(r, state, kNames); }

}  // namespace brelk
