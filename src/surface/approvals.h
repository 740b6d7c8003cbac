// Approvals: yes-or-no decisions that a waiting party asks a person to make.
// The party registers its waiter under an approval id and announces the
// request on the session's stream; a client's decision arrives through
// POST /v1/sessions/{id}/approvals/{aid}, reaches the waiter once and is
// announced as "approval.resolved".
#ifndef BRELK_SURFACE_APPROVALS_H_
#define BRELK_SURFACE_APPROVALS_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/async_mutex.h"
#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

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

// What a registrant asks: the command and the directory it concerns.
struct ApprovalRequest {
  std::string session_id;
  std::optional<std::string> run_id;
  std::string approval_id;
  std::string command;
  std::string cwd;
};

// Registers the waiter, emits "approval.requested" {approval_id, command,
// cwd} for the session and waits for a decision at most
// `approval_timeout_seconds` of the server's configuration; when that time
// passes first, the entry is removed again and the result is none.
boost::asio::awaitable<std::optional<bool>> register_approval(ServerState& state,
                                                              ApprovalRequest request);

// POST /v1/sessions/{id}/approvals/{aid} with {"allow": bool}.
boost::asio::awaitable<HttpResponse> resolve_approval_handler(ServerState& state, const RouteRequest& r);

std::vector<RouteSpec> approval_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_APPROVALS_H_
