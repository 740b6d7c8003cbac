#include "surface/run_close.h"

#include <optional>
#include <utility>
#include <vector>

#include "api/event_types.h"
#include "async/blocking.h"
#include "store/store_load.h"
#include "store/store_write.h"
#include "surface/events.h"

namespace brelk {

namespace {

using boost::asio::awaitable;

// Writes the closes a room kept, with its row as it is now; a room whose
// session is gone drops them.
awaitable<void> retry_unsaved(ServerState& state, LiveSession& room) {
  auto held = co_await room.hold();
  if (held->unsaved_closes.empty()) co_return;
  if (!held->record) {
    held->unsaved_closes.clear();
    co_return;
  }
  const Session row = *held->record;
  Status saved = co_await run_blocking(state.blocking.get(), [&] {
    return save_run_closes(*state.connection, held->unsaved_closes, row);
  });
  if (saved) {
    held->unsaved_closes.clear();
  } else {
    state.sessions.mark_unsaved_closes(room.id());
  }
}

// A refused close waits for a store that takes writes again; after one that
// went in, the rooms with waiting closes are tried, one room at a time.
awaitable<void> keep_or_retry(ServerState& state, LiveSession& room, const Event& finished,
                              const Status& written) {
  if (!written) {
    auto held = co_await room.hold();
    held->unsaved_closes.push_back(finished);
    state.sessions.mark_unsaved_closes(room.id());
    co_return;
  }
  for (const std::shared_ptr<LiveSession>& other : state.sessions.take_unsaved_closes()) {
    co_await retry_unsaved(state, *other);
  }
}

}  // namespace

awaitable<bool> close_run(ServerState& state, LiveSession& room, const std::string& run_id,
                          RunClose close) {
  ClosingEvent closing;
  closing.admit = [&](LiveSession::State& held) -> std::optional<Session> {
    if (!held.record || held.record->run_id != run_id) return std::nullopt;
    Session& record = *held.record;
    // As recovery closes a run left going: no client-side call stays pending.
    if (close.step == SessionStep::kRunInterrupted)
      cancel_pending_tool_requests(held.tool_requests, room.id(), run_id);
    record.state = session_state_after(record.state, close.step);
    record.run_id.reset();
    return record;
  };
  auto finished = co_await emit_event(state, room, run_id, std::string(event_type::kRunFinished),
                                      std::move(close.finished), &closing);
  if (!closing.row || !finished) co_return false;
  if (close.announce) publish_session_updated(state, *closing.row);
  co_await keep_or_retry(state, room, *finished, closing.written);
  co_return true;
}

}  // namespace brelk
