#include "surface/run_close.h"

#include <iterator>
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

// A refused close waits for a store that takes writes again; after one that
// went in, those waiting are tried, each with its session's row as it is now.
awaitable<void> keep_or_retry(ServerState& state, const std::string& session_id, const Event& finished,
                              const Status& written) {
  auto guard = co_await state.state_lock.lock();
  if (!written) {
    state.unsaved_closes[session_id].push_back(finished);
    co_return;
  }
  for (auto it = state.unsaved_closes.begin(); it != state.unsaved_closes.end();) {
    auto session = state.store.sessions.find(it->first);
    if (session == state.store.sessions.end()) {
      it = state.unsaved_closes.erase(it);
      continue;
    }
    Status saved = co_await run_blocking(state.blocking.get(), [&] {
      return save_run_closes(*state.connection, it->second, session->second);
    });
    it = saved ? state.unsaved_closes.erase(it) : std::next(it);
  }
}

}  // namespace

awaitable<bool> close_run(ServerState& state, const std::string& session_id, const std::string& run_id,
                          RunClose close) {
  ClosingEvent closing;
  closing.admit = [&](Store& store) -> std::optional<Session> {
    auto it = store.sessions.find(session_id);
    if (it == store.sessions.end() || it->second.run_id != run_id) return std::nullopt;
    // As recovery closes a run left going: no client-side call stays pending.
    if (close.end_state == "interrupted") cancel_pending_tool_requests(store, session_id, run_id);
    it->second.state = close.end_state;
    it->second.run_id.reset();
    return it->second;
  };
  auto finished = co_await emit_event(state, session_id, run_id, std::string(event_type::kRunFinished),
                                      std::move(close.finished), &closing);
  if (!closing.row || !finished) co_return false;
  if (close.announce) publish_session_updated(state, *closing.row);
  co_await keep_or_retry(state, session_id, *finished, closing.written);
  co_return true;
}

}  // namespace brelk
