// A mutual-exclusion lock for coroutines that hands itself to the waiters
// in the order they asked (first in, first out) and never blocks a thread.
#ifndef BRELK_ASYNC_ASYNC_MUTEX_H_
#define BRELK_ASYNC_ASYNC_MUTEX_H_

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/wake_signal.h"

namespace brelk {

class AsyncMutex {
 public:
  // Holds the lock until destroyed (or moved from).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. A cancelled wait throws operation_aborted and leaves
  // the lock as it found it.
  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<WakeSignal> signal;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    signal = co_await WakeSignal::make();
    {
      std::lock_guard<std::mutex> g(m_);
      if (!locked_) {  // released while the signal was made
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(signal);
    }
    if (co_await signal->wait()) co_return Guard(this);  // handed over by unlock()
    bool handed_over;
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = std::find(waiters_.begin(), waiters_.end(), signal);
      handed_over = it == waiters_.end();
      if (!handed_over) waiters_.erase(it);
    }
    if (handed_over) unlock();
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard<std::mutex> g(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::shared_ptr<WakeSignal> next;
    {
      std::lock_guard<std::mutex> g(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->wake();  // the lock stays taken: it now belongs to `next`
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<std::shared_ptr<WakeSignal>> waiters_;
};

}  // namespace brelk

#endif  // BRELK_ASYNC_ASYNC_MUTEX_H_
