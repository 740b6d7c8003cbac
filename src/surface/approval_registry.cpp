#include "surface/approval_registry.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {

namespace asio = boost::asio;

bool ApprovalWaiter::decide(bool allow) { return channel_.try_send(boost::system::error_code{}, allow); }

asio::awaitable<std::optional<bool>> ApprovalWaiter::wait(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (channel_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A decision that lands as the time runs out is no longer looked for.
  channel_.close();
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, allow] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  co_return allow;
}

asio::awaitable<void> ApprovalRegistry::insert(std::string approval_id,
                                               std::shared_ptr<ApprovalWaiter> waiter) {
  auto guard = co_await lock_.lock();
  pending_[std::move(approval_id)] = std::move(waiter);
}

asio::awaitable<std::shared_ptr<ApprovalWaiter>> ApprovalRegistry::take(const std::string& approval_id) {
  auto guard = co_await lock_.lock();
  auto it = pending_.find(approval_id);
  if (it == pending_.end()) co_return nullptr;
  auto waiter = std::move(it->second);
  pending_.erase(it);
  co_return waiter;
}

asio::awaitable<void> ApprovalRegistry::remove(const std::string& approval_id,
                                               const std::shared_ptr<ApprovalWaiter>& waiter) {
  auto guard = co_await lock_.lock();
  auto it = pending_.find(approval_id);
  if (it != pending_.end() && it->second == waiter) pending_.erase(it);
}

}  // namespace brelk
