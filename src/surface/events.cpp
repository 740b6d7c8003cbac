#include "surface/events.h"

#include <algorithm>
#include <memory>
#include <utility>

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

bool names_a_parent(const std::optional<std::string>& parent) { return parent && !trim(*parent).empty(); }
bool has_parent(const Session& s) { return names_a_parent(s.parent); }

// The counter to write before `seq` may be used: none while `seq` stays
// within what this server has written already. Caller holds the counters'
// lock.
std::optional<std::uint64_t> counter_to_reserve(const ServerState& state,
                                                const std::string& session_id, std::uint64_t seq) {
  auto reserved = state.reserved_sequences.find(session_id);
  if (reserved != state.reserved_sequences.end() && seq <= reserved->second) return std::nullopt;
  return seq + kEventSequenceBlock - 1;
}

}  // namespace

std::uint64_t last_event_seq(const ServerState& state, const std::string& session_id) {
  auto counter = state.event_sequences.find(session_id);
  if (counter != state.event_sequences.end()) return static_cast<std::uint64_t>(counter->second);
  std::uint64_t largest = 0;
  auto kept = state.store.events.find(session_id);
  if (kept != state.store.events.end()) {
    for (const Event& e : kept->second) largest = std::max(largest, e.seq);
  }
  return largest;
}

awaitable<Result<Event>> emit_event(ServerState& state, std::string session_id,
                                    std::optional<std::string> run_id, std::string type,
                                    json::object fields, ClosingEvent* closing) {
  Event event;
  {
    auto state_guard = co_await state.state_lock.lock();
    std::optional<std::uint64_t> reserve;
    if (closing) {
      closing->row = closing->admit(state.store);
      if (!closing->row) co_return Error("the run is closed already");
    }
    {
      auto counters_guard = co_await state.counters_lock.lock();
      event.seq = last_event_seq(state, session_id) + 1;
      state.event_sequences[session_id] = static_cast<std::int64_t>(event.seq);
      reserve = counter_to_reserve(state, session_id, event.seq);
    }
    event.session_id = session_id;
    event.run_id = std::move(run_id);
    event.type = std::move(type);
    event.fields = std::move(fields);
    // The store's counter covers this number before anyone sees it: a
    // server that dies now starts the session above it. Deltas are
    // numbered and sent to the streams, never kept or stored.
    if (event.type != event_type::kAssistantDelta) {
      state.store.events[session_id].push_back(event);
      const Session* row = closing ? &*closing->row : nullptr;
      Status stored = co_await run_blocking(state.blocking.get(), [&] {
        return store_event(*state.connection, event, reserve.value_or(event.seq), row);
      });
      if (!stored) {
        if (!closing) co_return stored.take_error();
        closing->written = std::move(stored);
        // Not written: the next number reserves again.
        reserve.reset();
      }
    } else if (reserve) {
      Status reserved = co_await run_blocking(state.blocking.get(), [&] {
        return reserve_event_sequence(*state.connection, session_id, *reserve);
      });
      if (!reserved) co_return reserved.take_error();
    }
    if (reserve) {
      auto counters_guard = co_await state.counters_lock.lock();
      std::uint64_t& written = state.reserved_sequences[session_id];
      written = std::max(written, *reserve);
    }
    // Sent while the state lock still orders the numbering: a stream keeps only
    // numbers above its last one, so an event broadcast after a later one of
    // its session (two emitters overlapping) would never reach live readers.
    state.event_channel.send(SentEvent{event, session_event_frame(event)});
  }
  co_await refresh_session(state, session_id);
  co_return event;
}

awaitable<void> refresh_session(ServerState& state, std::string session_id) {
  const Config& config = state.config;
  // The parent is in the transcript's head (cached facts); only a sub-agent
  // pays for the read of its whole transcript.
  auto rebuilt = co_await run_blocking(state.blocking.get(), [&]() -> std::optional<Session> {
    auto path = existing_log_path(config.sessions_dir, session_id);
    if (!path) return std::nullopt;
    if (!names_a_parent(read_session_facts(*path, false).parent)) return std::nullopt;
    return refresh_session_entry(config, session_id);
  });
  if (!rebuilt || !has_parent(*rebuilt)) co_return;

  Session record = std::move(*rebuilt);
  bool changed;
  {
    auto guard = co_await state.state_lock.lock();
    auto it = state.store.sessions.find(session_id);
    if (it == state.store.sessions.end()) {
      changed = true;  // against no turns, no done and an empty state
    } else {
      const Session& current = it->second;
      record.run_id = current.run_id;
      if (current.title) record.title = current.title;
      record = keep_active_run(current, std::move(record));
      changed = record.turns != current.turns || record.done != current.done ||
                record.state != current.state;
    }
    state.store.sessions.insert_or_assign(session_id, record);
    co_await run_blocking(state.blocking.get(),
                          [&] { (void)upsert_session_row(*state.connection, record); });
  }
  if (changed) publish_session_updated(state, record);
}

void publish_session_updated(ServerState& state, const Session& session) {
  state.global_channel.send(
      json::object{{"session", serialize_session(session)}, {"type", event_type::kSessionUpdated}});
}

awaitable<void> forget_session(ServerState& state, std::string session_id) {
  std::shared_ptr<SessionLog> writer;
  {
    auto writers_guard = co_await state.writers_lock.lock();
    auto it = state.writers.find(session_id);
    if (it != state.writers.end()) {
      writer = std::move(it->second);
      state.writers.erase(it);
    }
    auto runs_guard = co_await state.run_handles_lock.lock();
    state.run_handles.erase(session_id);
  }
  {
    auto state_guard = co_await state.state_lock.lock();
    remove_session(state.store, session_id);
    state.unsaved_closes.erase(session_id);
    auto counters_guard = co_await state.counters_lock.lock();
    state.event_sequences.erase(session_id);
    state.reserved_sequences.erase(session_id);
  }
  {
    auto guard = co_await state.run_counters_lock.lock();
    state.run_counters.erase(session_id);
  }
  // Closing a transcript touches its lock file: off the serving threads.
  co_await run_blocking(state.blocking.get(), [&] { writer.reset(); });
}

}  // namespace brelk
