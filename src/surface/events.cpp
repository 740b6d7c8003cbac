#include "surface/events.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "base/unicode.h"
#include "log/log.h"
#include "log/session_facts.h"
#include "log/session_index.h"
#include "store/api_session.h"
#include "store/store_write.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace json = boost::json;

constexpr const char* kNoNumbersLeft = "номера событий сессии исчерпаны: счётчик у предела хранилища";

bool has_parent(const Session& s) { return s.parent && !trim(*s.parent).empty(); }

// The counter to write before `seq` may be used: none while `seq` stays
// within what this server has written already.
std::optional<std::uint64_t> counter_to_reserve(const LiveSession::State& room, std::uint64_t seq) {
  if (room.reserved && seq <= *room.reserved) return std::nullopt;
  return std::min(seq, kLargestEventSeq - (kEventSequenceBlock - 1)) + kEventSequenceBlock - 1;
}

// No number above the largest the store holds is ever given.
bool numbers_left(const LiveSession::State& room) { return room.last_seq() < kLargestEventSeq; }

// The counter to raise the store to ahead of need once half the reserve
// is used, so that the numbers after it never wait for a synced write:
// none while the reserve is ample, or a raise ahead of it was asked already.
std::optional<std::uint64_t> counter_ahead(const LiveSession::State& room, std::uint64_t seq) {
  if (!room.reserved || seq > *room.reserved || room.ahead_asked) return std::nullopt;
  if (*room.reserved - seq >= kEventSequenceBlock / 2) return std::nullopt;
  if (*room.reserved > kLargestEventSeq - kEventSequenceBlock) return std::nullopt;
  return *room.reserved + kEventSequenceBlock;
}

// Writes the raised counter off the events' way and then counts it as
// reserved. A failure leaves the reserve as it was and is not tried again:
// the first number past it waits for a write of its own, which reports the
// store's error.
awaitable<void> reserve_ahead(std::shared_ptr<ServerState> state, std::shared_ptr<LiveSession> room,
                              std::uint64_t counter) {
  Status reserved = co_await run_blocking(state->blocking.get(), [&] {
    return reserve_event_sequence_ahead(*state->connection, room->id(), counter);
  });
  if (!reserved) co_return;
  auto held = co_await room->hold();
  held->reserved = std::max(held->reserved.value_or(0), counter);
  held->ahead_asked = false;
}

// What every numbered event goes through, the session's lock held: the
// counter's raise ahead started when `ahead` asks for one, the event folded
// into the running answer and sent. Sent while the lock still orders the
// numbering: a stream keeps only numbers above its last one, so an event
// sent after a later one of its session (two emitters overlapping) would
// never reach live readers.
void send_numbered(ServerState& state, LiveSession& room, LiveSession::State& held,
                   const boost::asio::any_io_executor& executor, const Event& event,
                   std::optional<std::uint64_t> ahead) {
  if (ahead) {
    std::shared_ptr<ServerState> shared_state = state.weak_from_this().lock();
    std::shared_ptr<LiveSession> shared_room = room.weak_from_this().lock();
    if (shared_state && shared_room) {
      held.ahead_asked = true;
      boost::asio::co_spawn(executor,
                            reserve_ahead(std::move(shared_state), std::move(shared_room), *ahead),
                            boost::asio::detached);
    }
  }
  fold_running_answer(held.answer, event);
  // Only the deltas of the session's own run are kept for streams that
  // resume: a mirrored run's have no run to end them.
  const bool kept = event.type != event_type::kAssistantDelta ||
                    (held.answer && event.run_id == held.answer->run_id);
  RecentDeltas::Sent sent = room.publish(sent_event(event));
  if (kept) held.recent_deltas.note(sent);
}

}  // namespace

bool try_emit_delta(ServerState& state, LiveSession& room, const boost::asio::any_io_executor& executor,
                    const std::optional<std::string>& run_id, json::object& fields) {
  std::optional<LiveSession::Held> held = room.try_hold();
  if (!held || !numbers_left(**held)) return false;
  const std::uint64_t seq = (*held)->last_seq() + 1;
  if (counter_to_reserve(**held, seq)) return false;
  (*held)->counter = seq;
  Event event;
  event.seq = seq;
  event.session_id = room.id();
  event.run_id = run_id;
  event.type = event_type::kAssistantDelta;
  event.fields = std::move(fields);
  const std::optional<std::uint64_t> ahead = counter_ahead(**held, seq);
  send_numbered(state, room, **held, executor, event, ahead);
  return true;
}

awaitable<Result<Event>> emit_event(ServerState& state, LiveSession& room,
                                    std::optional<std::string> run_id, std::string type,
                                    json::object fields, ClosingEvent* closing) {
  Event event;
  bool refresh = false;
  {
    auto held = co_await room.hold();
    if (!numbers_left(*held)) co_return Error::storage(kNoNumbersLeft);
    if (closing) {
      closing->row = closing->admit(*held);
      if (!closing->row) co_return Error("the run is closed already");
    }
    event.seq = held->last_seq() + 1;
    held->counter = event.seq;
    std::optional<std::uint64_t> reserve = counter_to_reserve(*held, event.seq);
    std::optional<std::uint64_t> ahead = counter_ahead(*held, event.seq);
    event.session_id = room.id();
    event.run_id = std::move(run_id);
    event.type = std::move(type);
    event.fields = std::move(fields);
    // The store's counter covers this number before anyone sees it: a
    // server that dies now starts the session above it.
    const bool delta = event.type == event_type::kAssistantDelta;
    // A stored event carries the raise ahead in its own transaction.
    if (!delta && ahead) reserve = std::exchange(ahead, std::nullopt);
    // The event as the store and the streams read it: a kept one is read
    // from where it is kept, so a huge one is not held twice meanwhile.
    const Event* numbered = &event;
    if (!delta) {
      held->events.push_back(std::move(event));
      numbered = &held->events.back();
      const Session* row = closing ? &*closing->row : nullptr;
      Status stored = co_await run_blocking(state.blocking.get(), [&] {
        return store_event(*state.connection, *numbered, reserve.value_or(numbered->seq), row);
      });
      if (!stored) {
        if (!closing) co_return stored.take_error();
        closing->written = std::move(stored);
        // Not written: the next number reserves again.
        reserve.reset();
      }
    } else if (reserve) {
      Status reserved = co_await run_blocking(state.blocking.get(), [&] {
        return reserve_event_sequence(*state.connection, room.id(), *reserve);
      });
      if (!reserved) co_return reserved.take_error();
    }
    if (reserve) {
      held->reserved = std::max(held->reserved.value_or(0), *reserve);
      held->ahead_asked = false;
    }
    send_numbered(state, room, *held, co_await boost::asio::this_coro::executor, *numbered, ahead);
    // The caller's copy, taken while the lock still keeps the kept one in place.
    if (!delta) event = *numbered;
    // A delta changes nothing the transcript tells of the session.
    refresh = !delta && held->is_sub_agent();
  }
  if (refresh) co_await refresh_session(state, room);
  co_return event;
}

awaitable<Result<Event>> emit_event(ServerState& state, std::string session_id,
                                    std::optional<std::string> run_id, std::string type,
                                    json::object fields, ClosingEvent* closing) {
  std::shared_ptr<LiveSession> room = state.sessions.find(session_id);
  if (!room) co_return Error::not_found("session " + session_id + " is not kept");
  co_return co_await emit_event(state, *room, std::move(run_id), std::move(type), std::move(fields),
                                closing);
}

awaitable<void> refresh_session(ServerState& state, LiveSession& room) {
  const Config& config = state.config.loaded();
  const std::string& id = room.id();
  // The parent is in the transcript's head (cached facts); only a sub-agent
  // pays for the read of its whole transcript.
  auto rebuilt = co_await run_blocking(state.blocking.get(), [&]() -> std::optional<Session> {
    auto path = existing_log_path(config.sessions_dir, id);
    if (!path) return std::nullopt;
    const std::optional<std::string> parent =
        read_session_facts(*path, false, &state.session_facts).parent;
    if (!parent || trim(*parent).empty()) return std::nullopt;
    return refresh_session_entry(config, id, &state.session_facts);
  });
  if (!rebuilt || !has_parent(*rebuilt)) co_return;

  Session record = std::move(*rebuilt);
  bool changed;
  {
    auto held = co_await room.hold();
    if (!held->record) {
      changed = true;  // against no turns, no done and an empty state
    } else {
      const Session& current = *held->record;
      record.run_id = current.run_id;
      if (current.title) record.title = current.title;
      record = keep_active_run(current, std::move(record));
      changed = record.turns != current.turns || record.done != current.done ||
                record.state != current.state;
    }
    held->record = record;
    co_await run_blocking(state.blocking.get(),
                          [&] { (void)upsert_session_row(*state.connection, record); });
  }
  if (changed) publish_session_updated(state, record);
}

awaitable<void> refresh_session(ServerState& state, std::string session_id) {
  std::shared_ptr<LiveSession> room = state.sessions.open(session_id);
  if (room) co_await refresh_session(state, *room);
}

void publish_session_updated(ServerState& state, const Session& session) {
  state.global_channel.send(
      json::object{{"session", serialize_session(session)}, {"type", event_type::kSessionUpdated}});
}

awaitable<void> forget_session(ServerState& state, LiveSession& room) {
  std::shared_ptr<SessionLog> writer;
  {
    auto held = co_await room.hold();
    writer = std::move(held->writer);
    state.writers.forget(room.id());
    clear_room(*held);
  }
  // Closing a transcript touches its lock file: off the serving threads.
  co_await run_blocking(state.blocking.get(), [&] { writer.reset(); });
}

}  // namespace brelk
