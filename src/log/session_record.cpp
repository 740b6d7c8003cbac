#include "log/session_record.h"

#include <array>
#include <fmt/format.h>

#include "base/json_struct.h"

namespace brelk {

namespace {

constexpr std::array<std::string_view, 6> kNames = {"idle", "running", "stopping", "interrupted", "error", "failed"};

}  // namespace

std::string_view session_state_name(SessionState state) { return kNames[static_cast<std::size_t>(state)]; }

std::optional<SessionState> session_state_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<SessionState>(i);
  }
  return std::nullopt;
}

bool is_run_going(SessionState state) { return state == SessionState::kRunning || state == SessionState::kStopping; }

SessionState session_state_after(SessionState state, SessionStep step) {
  switch (step) {
    case SessionStep::kRunStarted: return SessionState::kRunning;
    case SessionStep::kStopAsked: return SessionState::kStopping;
    case SessionStep::kRunEnded: return SessionState::kIdle;
    case SessionStep::kRunFailed: return SessionState::kError;
    case SessionStep::kRunInterrupted: return is_run_going(state) ? SessionState::kInterrupted : state;
  }
  return state;
}

void json_read(JsonReader& r, SessionState& state) {
  std::string name = r.read_string();
  if (!r.ok()) return;
  if (auto named = session_state_named(name)) {
    state = *named;
    return;
  }
  r.fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(kNames)));
}

}  // namespace brelk
