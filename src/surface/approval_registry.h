// Yes-or-no decisions that a waiting party asks a person to make: the
// waiter of one decision and the pending ones by approval id.
#ifndef BRELK_SURFACE_APPROVAL_REGISTRY_H_
#define BRELK_SURFACE_APPROVAL_REGISTRY_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/async_mutex.h"

namespace brelk {

// The one-shot channel of one decision (true = allow). The registry holds
// the sending side; the party that registered it waits on it.
class ApprovalWaiter {
 public:
  explicit ApprovalWaiter(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // False when a decision was already sent or the party stopped waiting.
  bool decide(bool allow);
  // The decision, or none once `timeout` has passed first.
  boost::asio::awaitable<std::optional<bool>> wait(std::chrono::milliseconds timeout);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel_;
};

// Pending approvals by id, under their own lock, taken only for one insert
// or removal at a time.
class ApprovalRegistry {
 public:
  // Replaces a waiter left under the same id.
  boost::asio::awaitable<void> insert(std::string approval_id, std::shared_ptr<ApprovalWaiter> waiter);
  // Removes the entry and hands it over; none when nothing is pending.
  boost::asio::awaitable<std::shared_ptr<ApprovalWaiter>> take(const std::string& approval_id);
  // Removes the entry only while it is still `waiter` (a party that stops
  // waiting takes its own entry, never a newer one).
  boost::asio::awaitable<void> remove(const std::string& approval_id,
                                      const std::shared_ptr<ApprovalWaiter>& waiter);

 private:
  AsyncMutex lock_;
  std::map<std::string, std::shared_ptr<ApprovalWaiter>> pending_;  // guarded by lock_
};

}  // namespace brelk

#endif  // BRELK_SURFACE_APPROVAL_REGISTRY_H_
