#include "store/store_records.h"

#include <array>

namespace brelk {

namespace {

constexpr std::array<std::string_view, 3> kMessageStates = {"accepted", "applied", "cancelled"};

}  // namespace

std::string_view message_state_name(MessageState state) {
  return kMessageStates[static_cast<std::size_t>(state)];
}

std::optional<MessageState> message_state_named(std::string_view name) {
  return enum_named<MessageState>(kMessageStates, name);
}

MessageState message_state_after(MessageState state, MessageStep step) {
  // What a run put into its transcript it took, even when a stop cancelled
  // it at that moment.
  if (state == MessageState::kCancelled && step == MessageStep::kTakenByRun) {
    return MessageState::kApplied;
  }
  if (state != MessageState::kAccepted) return state;
  return step == MessageStep::kCancelled ? MessageState::kCancelled : MessageState::kApplied;
}

void json_read(JsonReader& r, MessageState& state) { read_enum_name(r, state, kMessageStates); }

}  // namespace brelk
