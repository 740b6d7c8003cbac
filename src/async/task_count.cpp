/*
 * Counts live entries under a mutex and lets coroutines wait for zero. Each waiter registers a
 * signal of its own, and the leave that brings the count to zero takes the whole list and wakes it
 * after unlocking.
 */
#include "async/task_count.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {

namespace asio = boost::asio;

TaskCount::Entry TaskCount::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
  return Entry(this);
}

std::size_t TaskCount::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void TaskCount::leave() {
  std::vector<std::shared_ptr<WakeSignal>> wake;
  {
    std::lock_guard lock(mutex_);
    if (--count_ == 0) wake.swap(waiting_);
  }
  for (auto& signal : wake) signal->wake();
}

asio::awaitable<bool> TaskCount::until_none(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto signal = co_await WakeSignal::make();
  {
    std::lock_guard lock(mutex_);
    if (count_ == 0) co_return true;
    // Registered under the same lock as the check, so the last leave can't fall between the two
    // and go unnoticed.
    waiting_.push_back(signal);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (signal->wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return true;
  std::lock_guard lock(mutex_);
  std::erase(waiting_, signal);
  // The last task may have left just as the timer fired, so the count decides.
  co_return count_ == 0;
}

}  // namespace brelk
