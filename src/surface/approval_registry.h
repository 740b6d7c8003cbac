// Yes-or-no decisions that a waiting party asks a person to make: the
// pending ones by approval id, each with the channel its decision goes to.
// Nothing in this system registers one; the decision route takes them.
#ifndef BRELK_SURFACE_APPROVAL_REGISTRY_H_
#define BRELK_SURFACE_APPROVAL_REGISTRY_H_

#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/async_mutex.h"

namespace brelk {

// The one-shot channel of one decision (true = allow), of capacity one. The
// registry holds the sending side; the party that registered it waits on it
// and closes it when it stops waiting, so a late decision finds it closed.
using ApprovalWaiter =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Pending approvals by id, under their own lock, taken only for one insert
// or removal at a time. A registrant inserts its waiter and removes its own
// entry (never a newer one under the same id) when it stops waiting.
struct ApprovalRegistry {
  AsyncMutex lock;
  std::map<std::string, std::shared_ptr<ApprovalWaiter>> pending;  // guarded by lock
};

// Removes the entry and hands it over; none when nothing is pending.
boost::asio::awaitable<std::shared_ptr<ApprovalWaiter>> take_approval(ApprovalRegistry& registry,
                                                                      const std::string& approval_id);

}  // namespace brelk

#endif  // BRELK_SURFACE_APPROVAL_REGISTRY_H_
