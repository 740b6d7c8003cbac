#include "base/cancel_flag.h"

#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace brelk {

namespace asio = boost::asio;

CancelFlag::Hook::Hook(Hook&& other) noexcept
    : flag_(std::exchange(other.flag_, nullptr)), id_(std::exchange(other.id_, 0)) {}

CancelFlag::Hook& CancelFlag::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    reset();
    flag_ = std::exchange(other.flag_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelFlag::Hook::~Hook() { reset(); }

void CancelFlag::Hook::reset() {
  if (flag_) flag_->unregister(id_);
  flag_ = nullptr;
}

void CancelFlag::raise() {
  std::unique_lock lock(mutex_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  raising_thread_ = std::this_thread::get_id();
  // One at a time and without the lock: a callback may drop hooks itself
  // (a waiter resumed inline), and a hook dropped meanwhile is never called.
  while (!hooks_.empty()) {
    auto node = hooks_.extract(hooks_.begin());
    calling_id_ = node.key();
    lock.unlock();
    node.mapped()();
    lock.lock();
    calling_id_ = 0;
    calls_done_.notify_all();
  }
  raising_thread_ = std::thread::id();
}

CancelFlag::Hook CancelFlag::on_raise(std::function<void()> wake) const {
  {
    std::lock_guard lock(mutex_);
    if (!raised()) {
      const std::uint64_t id = next_id_++;
      hooks_.emplace(id, std::move(wake));
      return Hook(this, id);
    }
  }
  wake();
  return Hook();
}

void CancelFlag::unregister(std::uint64_t id) const {
  std::unique_lock lock(mutex_);
  hooks_.erase(id);
  // A callback running on another thread is waited for; one running on
  // this thread is the caller's own frame.
  if (raising_thread_ == std::this_thread::get_id()) return;
  calls_done_.wait(lock, [&] { return calling_id_ != id; });
}

asio::awaitable<void> CancelFlag::wait() const {
  if (raised()) co_return;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  const Hook hook = on_raise([channel] { channel->try_send(boost::system::error_code{}); });
  // A cancelled receive ends the wait without an exception: a run loses such
  // a race every turn, and unwinding the first exception pages in about
  // 0.5 MB of unwind tables and code that stay resident.
  (void)co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace brelk
