#include "store/store_records.h"

#include <array>

#include <fmt/format.h>

namespace brelk {

namespace {

constexpr std::array<std::string_view, 3> kMessageStates = {"accepted", "applied", "cancelled"};

}  // namespace

std::string_view message_state_name(MessageState state) {
  return kMessageStates[static_cast<std::size_t>(state)];
}

std::optional<MessageState> message_state_named(std::string_view name) {
  for (std::size_t i = 0; i < kMessageStates.size(); ++i) {
    if (kMessageStates[i] == name) return static_cast<MessageState>(i);
  }
  return std::nullopt;
}

MessageState message_state_after(MessageState state, MessageStep step) {
  if (state != MessageState::kAccepted) return state;
  return step == MessageStep::kTakenByNextRun ? MessageState::kApplied : MessageState::kCancelled;
}

void json_read(JsonReader& r, MessageState& state) {
  std::string name = r.read_string();
  if (!r.ok()) return;
  if (auto named = message_state_named(name)) {
    state = *named;
    return;
  }
  r.fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(kMessageStates)));
}

void remove_session(Store& store, const std::string& session_id) {
  store.sessions.erase(session_id);
  store.events.erase(session_id);
  store.messages.erase(session_id);
  store.attachments.erase(session_id);
  store.surface_tools.erase(session_id);
  store.reviews.erase(session_id);
}

}  // namespace brelk
