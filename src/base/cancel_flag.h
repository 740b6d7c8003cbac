// A stop signal shared by whoever starts a piece of work and the work
// itself. The starter raises it (once, from any thread); the work checks it,
// awaits it beside its other waits, or asks to be woken when it comes, so a
// stop ends a wait at once instead of at the next periodic look.
#ifndef BRELK_BASE_CANCEL_FLAG_H_
#define BRELK_BASE_CANCEL_FLAG_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace brelk {

class CancelFlag {
 public:
  // A registered wake-up; dropping it unregisters the callback. Once the
  // destructor has returned, the callback is not running and never will.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

   private:
    friend class CancelFlag;
    Hook(const CancelFlag* flag, std::uint64_t id) : flag_(flag), id_(id) {}
    void reset();

    const CancelFlag* flag_ = nullptr;
    std::uint64_t id_ = 0;
  };

  CancelFlag() = default;
  CancelFlag(const CancelFlag&) = delete;
  CancelFlag& operator=(const CancelFlag&) = delete;

  // Thread-safe; raising a raised flag does nothing. Runs every registered
  // callback on this thread before it returns.
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }

  // Calls `wake` once when the flag is raised: on the raising thread, or at
  // once on this one when it already is. The flag must outlive the hook.
  [[nodiscard]] Hook on_raise(std::function<void()> wake) const;

  // Completes once the flag is raised (at once when it already is). The
  // wait is cancellable, so it can race other operations with the
  // awaitable operators; a cancelled wait ends without an exception, so
  // whether the flag came is told by raised() or by the race's winner.
  boost::asio::awaitable<void> wait() const;

 private:
  void unregister(std::uint64_t id) const;

  std::atomic<bool> raised_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable calls_done_;
  mutable std::map<std::uint64_t, std::function<void()>> hooks_;  // guarded by mutex_
  mutable std::uint64_t next_id_ = 1;                             // guarded by mutex_
  // The callback being called by raise() and the thread calling it.
  std::uint64_t calling_id_ = 0;    // guarded by mutex_
  std::thread::id raising_thread_;  // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_BASE_CANCEL_FLAG_H_
