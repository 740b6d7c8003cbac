/*
 * Opens transcript writers on demand and closes them again, keeping the room's writer and the
 * table in state.writers in step. A post goes through session_writer, which may first push out
 * older writers; the timer loop and callers short of descriptors go the other way. Both closing
 * paths end in let_go_writer, which alone decides whether a session is idle. Opening and closing
 * files happens on the blocking pool, so the executor is not held up by them.
 */
#include "surface/idle_writers.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "log/session_paths.h"
#include "log/session_record.h"

namespace brelk {

using boost::asio::awaitable;

awaitable<Result<std::shared_ptr<SessionLog>>> session_writer(ServerState& state, LiveSession& room) {
  {
    auto held = co_await room.hold();
    if (held->writer) {
      state.writers.used(room.shared_from_this(), WriterTable::Clock::now());
      co_return held->writer;
    }
  }
  // Runs with the room's state unlocked, since letting writers go locks rooms in turn. The open
  // below is unlocked too, hence the second look at held->writer afterwards.
  co_await make_writer_room(state);
  const std::filesystem::path dir(state.config.loaded().sessions_dir);
  const std::string& session_id = room.id();
  auto opened = co_await run_blocking(state.blocking.get(), [&] {
    std::optional<std::string> surface =
        read_session_facts(transcript_path(dir, session_id), false, &state.session_facts).surface;
    return std::optional(open_session_log(dir, session_id, "", surface));
  });
  if (!*opened) co_return opened->take_error();
  std::shared_ptr<SessionLog> log = std::move(**opened);
  std::shared_ptr<SessionLog> kept;
  {
    auto held = co_await room.hold();
    // If another caller registered first, log stays non-null and is closed below; otherwise the
    // move empties it.
    if (!held->writer) held->writer = std::move(log);
    kept = held->writer;
    state.writers.used(room.shared_from_this(), WriterTable::Clock::now());
  }
  // Another one was registered meanwhile: ours is closed again.
  if (log) co_await run_blocking(state.blocking.get(), [&] { log.reset(); });
  co_return kept;
}

awaitable<bool> let_go_writer(ServerState& state, LiveSession& room, LetGo why) {
  if (state.shutting_down) co_return false;
  // A post holds this from before it finds the writer until its run is
  // registered: never let go in between.
  std::optional<AsyncMutex::Guard> operation = room.operations().try_lock();
  // A busy session is skipped rather than waited for, so one long operation cannot stall a sweep.
  if (!operation) co_return false;
  auto held = co_await room.hold();
  if (!held->writer) {
    // A table entry without a writer is stale; dropping it keeps it out of later passes.
    state.writers.forget(room.id());
    co_return false;
  }
  const bool run_going = held->run || (held->record && is_run_going(held->record->state));
  // Anyone else holding the writer (a review's marker) is using it now.
  const bool shared = held->writer.use_count() > 1;
  const bool followed = why == LetGo::kUnused && room.followers().size() > 0;
  if (run_going || shared || followed) co_return false;
  std::shared_ptr<SessionLog> writer = std::move(held->writer);
  state.writers.forget(room.id());
  // Closed before the session is free again, so that its next use, which
  // opens it anew, never finds its lock still held by this one.
  co_await run_blocking(state.blocking.get(), [&] { writer.reset(); });
  co_return true;
}

awaitable<std::size_t> let_go_unused_writers(ServerState& state, WriterTable::Clock::time_point before) {
  std::size_t gone = 0;
  for (const std::shared_ptr<LiveSession>& room : state.writers.unused_since(before)) {
    if (co_await let_go_writer(state, *room, LetGo::kUnused)) ++gone;
  }
  co_return gone;
}

awaitable<void> make_writer_room(ServerState& state) {
  if (state.writers.room_for_one(WriterTable::Clock::now())) co_return;
  for (const std::shared_ptr<LiveSession>& room : state.writers.oldest_first()) {
    if (!co_await let_go_writer(state, *room, LetGo::kShortage)) continue;
    // Stops at the first success that frees enough. If no writer can go, the function still
    // returns and the caller's open is attempted anyway.
    if (state.writers.room_for_one(WriterTable::Clock::now())) co_return;
  }
}

awaitable<std::size_t> let_go_oldest_writers(ServerState& state, std::size_t most) {
  std::size_t gone = 0;
  for (const std::shared_ptr<LiveSession>& room : state.writers.oldest_first()) {
    if (gone == most) break;
    if (co_await let_go_writer(state, *room, LetGo::kShortage)) ++gone;
  }
  co_return gone;
}

awaitable<void> sweep_idle_writers(std::shared_ptr<ServerState> state, std::chrono::milliseconds idle) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // With an idle limit of 120 s this wakes every 30 s, so an idle writer goes roughly 120 to 150
    // s after its last use.
    timer.expires_after(idle / 4);
    // Cancellation makes this wait throw, which is what ends the loop.
    co_await timer.async_wait(boost::asio::use_awaitable);
    (void)co_await let_go_unused_writers(*state, WriterTable::Clock::now() - idle);
    (void)state->sessions.let_go_empty();
  }
}

}  // namespace brelk
