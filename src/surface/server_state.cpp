/*
 * Looks up and changes the server's per-session locks, run counters and run handles. Each
 * coroutine takes the lock of the one table it uses and holds it until it returns, so a lookup and
 * the change that follows are one step for other tasks.
 */
#include "surface/server_state.h"

namespace brelk {

// Returns the session's mutex without locking it; the caller does that, after the table's own lock
// is released.
boost::asio::awaitable<std::shared_ptr<AsyncMutex>> session_lock(ServerState& state,
                                                                 const std::string& session_id) {
  auto guard = co_await state.session_locks_lock.lock();
  auto& entry = state.session_locks[session_id];
  // The lookup above adds an empty entry for a new session, so the first caller creates the mutex
  // and later ones share it.
  if (!entry) entry = std::make_shared<AsyncMutex>();
  co_return entry;
}

boost::asio::awaitable<std::uint64_t> raise_run_counter(ServerState& state,
                                                        const std::string& session_id) {
  auto guard = co_await state.run_counters_lock.lock();
  co_return ++state.run_counters[session_id];
}

boost::asio::awaitable<void> register_run(ServerState& state, const std::string& session_id,
                                          RunHandle handle) {
  auto guard = co_await state.run_handles_lock.lock();
  // Replaces a handle already registered for the session.
  state.run_handles.insert_or_assign(session_id, std::move(handle));
}

boost::asio::awaitable<std::optional<RunHandle>> find_run(ServerState& state,
                                                          const std::string& session_id) {
  auto guard = co_await state.run_handles_lock.lock();
  auto it = state.run_handles.find(session_id);
  if (it == state.run_handles.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<bool> unregister_run(ServerState& state, const std::string& session_id,
                                            const std::string& run_id) {
  auto guard = co_await state.run_handles_lock.lock();
  auto it = state.run_handles.find(session_id);
  // If b has replaced a, a late call for a returns false and leaves b's handle in place.
  if (it == state.run_handles.end() || it->second.run_id != run_id) co_return false;
  state.run_handles.erase(it);
  co_return true;
}

}  // namespace brelk
