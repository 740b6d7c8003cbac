/*
 * Takes a pending approval out of the registry under its lock, so of several decisions for one id
 * only the first gets the waiter and later ones get null.
 */
#include "surface/approval_registry.h"

#include <utility>

namespace brelk {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<ApprovalWaiter>> take_approval(ApprovalRegistry& registry,
                                                               const std::string& approval_id) {
  auto guard = co_await registry.lock.lock();
  auto it = registry.pending.find(approval_id);
  if (it == registry.pending.end()) co_return nullptr;
  auto waiter = std::move(it->second);
  registry.pending.erase(it);
  co_return waiter;
}

}  // namespace brelk
