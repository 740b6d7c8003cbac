// One waiting task's wake-up call: a thread-safe, cancellable signal that
// remembers one wake-up given before the task starts waiting, so a wake-up
// between "nothing there" and "wait" is never lost.
#ifndef BRELK_ASYNC_WAKE_SIGNAL_H_
#define BRELK_ASYNC_WAKE_SIGNAL_H_

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace brelk {

class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  static boost::asio::awaitable<std::shared_ptr<WakeSignal>> make() {
    co_return std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor);
  }

  // From any thread. A second wake before the wait is the same wake.
  void wake() { channel_.try_send(boost::system::error_code{}); }

  // False when the wait was cancelled (or the executor is going away).
  boost::asio::awaitable<bool> wait() {
    auto [ec] = co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace brelk

#endif  // BRELK_ASYNC_WAKE_SIGNAL_H_
