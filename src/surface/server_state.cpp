#include "surface/server_state.h"

namespace brelk {

boost::asio::awaitable<std::shared_ptr<AsyncMutex>> session_lock(ServerState& state,
                                                                 const std::string& session_id) {
  auto guard = co_await state.session_locks_lock.lock();
  auto& entry = state.session_locks[session_id];
  if (!entry) entry = std::make_shared<AsyncMutex>();
  co_return entry;
}

}  // namespace brelk
