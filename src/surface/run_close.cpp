#include "surface/run_close.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "store/store_load.h"
#include "store/store_write.h"
#include "surface/events.h"

namespace brelk {

namespace {

using boost::asio::awaitable;

// How long a refused close waits before the store is tried again: a little
// longer each time, up to a bound, so a full disk that empties is seen
// within about a second and a broken one is not hammered.
constexpr std::chrono::milliseconds kFirstCloseRetry{50};
constexpr std::chrono::milliseconds kLastCloseRetry{1000};

enum class RetryStep { kSaved, kRefused, kNothingLeft };

// Writes the closes the room keeps with its row as it is now; a room whose
// session is gone drops them.
awaitable<RetryStep> write_unsaved(ServerState& state, LiveSession& room) {
  auto held = co_await room.hold();
  if (held->unsaved_closes.empty()) co_return RetryStep::kNothingLeft;
  if (!held->record) {
    held->unsaved_closes.clear();
    co_return RetryStep::kNothingLeft;
  }
  const Session row = *held->record;
  Status saved = co_await run_blocking(state.blocking.get(), [&] {
    return save_run_closes(*state.connection, held->unsaved_closes, row);
  });
  if (!saved) co_return RetryStep::kRefused;
  held->unsaved_closes.clear();
  co_return RetryStep::kSaved;
}

// The room's own retry of the closes the store refused: tried again until
// the store takes them, the session is gone, or shutdown's rewrite (which
// writes them with everything else) has begun. One per room at a time.
awaitable<void> retry_unsaved_closes(std::shared_ptr<ServerState> state,
                                     std::shared_ptr<LiveSession> room) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::chrono::milliseconds delay = kFirstCloseRetry;
  for (;;) {
    boost::asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (state->shutting_down) break;
    const RetryStep step = co_await write_unsaved(*state, *room);
    if (step != RetryStep::kRefused) break;
    delay = std::min(delay * 2, kLastCloseRetry);
  }
  auto held = co_await room->hold();
  held->close_retry = false;
  // A close refused while the last write was under way waits for a task of its own.
  if (!held->unsaved_closes.empty() && !state->shutting_down) {
    held->close_retry = true;
    boost::asio::co_spawn(executor, retry_unsaved_closes(std::move(state), std::move(room)),
                          boost::asio::detached);
  }
}

// A refused close stays with its room, whose retry writes it as soon as the
// store takes writes again, whatever else happens or does not.
awaitable<void> keep_unsaved(ServerState& state, LiveSession& room, const Event& finished) {
  auto held = co_await room.hold();
  held->unsaved_closes.push_back(finished);
  if (held->close_retry) co_return;
  std::shared_ptr<ServerState> shared_state = state.weak_from_this().lock();
  std::shared_ptr<LiveSession> shared_room = room.weak_from_this().lock();
  if (!shared_state || !shared_room) co_return;
  held->close_retry = true;
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        retry_unsaved_closes(std::move(shared_state), std::move(shared_room)),
                        boost::asio::detached);
}

}  // namespace

void forget_unsaved_closes(LiveSession::State& held) { held.unsaved_closes.clear(); }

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
  publish_session_updated(state, *closing.row);
  if (!closing.written) co_await keep_unsaved(state, room, *finished);
  co_return true;
}

}  // namespace brelk
