/*
 * Changes the state of a session's user messages, saves them and announces the change. Both
 * operations work in the same order: alter the messages while holding the room, save them under
 * that hold, release it, then emit the events. A failed save is passed over, so the announcement
 * goes out regardless.
 */
#include "surface/session_messages.h"

#include <algorithm>
#include <utility>

#include "api/event_types.h"
#include "async/blocking.h"
#include "store/store_write.h"
#include "surface/events.h"

namespace brelk {

using boost::asio::awaitable;
namespace json = boost::json;

json::object message_fields(const Message& message) {
  return json::object{{"message_id", message.id}, {"text", message.text}};
}

// The caller must keep the room held until this completes, because the blocking pool reads `held`
// by reference.
awaitable<Status> save_messages(ServerState& state, const LiveSession& room,
                                const LiveSession::State& held) {
  co_return co_await run_blocking(state.blocking.get(), [&] {
    // A room without a session record passes null for the row, while its messages are still handed
    // over.
    return save_session_messages(*state.connection, room.id(), held.record ? &*held.record : nullptr,
                                 held.messages);
  });
}

awaitable<std::vector<Message>> cancel_undelivered_messages(
    ServerState& state, LiveSession& room, const std::vector<std::string>& message_ids) {
  std::vector<Message> cancelled;
  {
    auto held = co_await room.hold();
    for (Message& m : held->messages) {
      // Ids not found in the room, and messages already past `accepted`, are skipped, so a second
      // call with the same ids changes and announces nothing.
      if (m.state != MessageState::kAccepted ||
          std::find(message_ids.begin(), message_ids.end(), m.id) == message_ids.end()) {
        continue;
      }
      m.state = message_state_after(m.state, MessageStep::kCancelled);
      // Copied after the state change, so the returned messages show the new state and can be used
      // once the hold is gone.
      cancelled.push_back(m);
    }
    if (cancelled.empty()) co_return cancelled;
    (void)co_await save_messages(state, room, *held);
  }
  for (const Message& m : cancelled) {
    json::object fields = message_fields(m);
    // Events follow the room's message order, not that of the ids, and each carries the message's
    // own run.
    co_await emit_event(state, room, m.run_id, std::string(event_type::kMessageCancelled),
                        std::move(fields));
  }
  co_return cancelled;
}

awaitable<Result<Event>> announce_taken_message(ServerState& state, LiveSession& room,
                                                const std::string& run_id, json::object fields) {
  // Points into `fields`, so it may be used only until `fields` is moved into the event at the
  // end.
  const json::value* id = fields.if_contains("message_id");
  {
    auto held = co_await room.hold();
    auto taken = std::find_if(held->messages.begin(), held->messages.end(), [&](const Message& m) {
      // A message already applied is not matched, which spares a needless save.
      return id && id->is_string() && m.id == id->get_string() && m.state != MessageState::kApplied;
    });
    if (taken != held->messages.end()) {
      taken->state = message_state_after(taken->state, MessageStep::kTakenByRun);
      (void)co_await save_messages(state, room, *held);
    }
  }
  // Emitted even when no message matched, for instance when the id is absent.
  co_return co_await emit_event(state, room, run_id, std::string(event_type::kMessageApplied),
                                std::move(fields));
}

}  // namespace brelk
