// File and database work runs on a pool of its own, so a slow disk never
// stalls the threads of the event loop.
#ifndef BRELK_ASYNC_BLOCKING_H_
#define BRELK_ASYNC_BLOCKING_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {

// What the pool's threads are called in `ps -L` and /proc/<pid>/task.
inline constexpr const char* kBlockingThreadName = "brelk-blocking";

// The threads behind run_blocking. A pool thread still touches the caller's
// event loop after handing back a result (it drops its hold on the loop),
// so the loop must outlive every such thread: close() the pool before the
// loop goes away. Once closed, work runs in place on the caller's thread.
class BlockingPool {
 public:
  // Held from the moment work is taken until the pool thread is done with it.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();
    explicit operator bool() const { return pool_ != nullptr; }
    // The work is on a pool thread now: joining waits for it from here.
    void give_back() {
      if (auto* pool = std::exchange(pool_, nullptr)) pool->give_back();
    }

   private:
    friend class BlockingPool;
    explicit Ticket(BlockingPool* pool) : pool_(pool) {}
    BlockingPool* pool_;
  };

  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { close(); }

  // A ticket for one piece of work; an empty one once the pool is closed.
  Ticket take();

  // Takes no more work, waits for the work already taken and joins every
  // thread. Safe to call again and from several threads, never from a loop
  // thread the pool hands results to: use close_pool there.
  void close();

  bool closed() const;
  boost::asio::thread_pool& threads() { return *pool_; }

 private:
  void give_back();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;    // guarded by mutex_
  std::size_t taken_ = 0;  // guarded by mutex_
  std::mutex join_mutex_;  // one joiner at a time
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// close() on a thread of its own, while the caller's loop goes on serving
// the pool's last hand-backs.
boost::asio::awaitable<void> close_pool(BlockingPool& pool);

namespace blocking_detail {

// Parameters, not lambda captures: they live in this coroutine's own frame.
template <class R, class F>
boost::asio::awaitable<R> on_pool(F work, BlockingPool::Ticket ticket) {
  ticket.give_back();
  co_return work();
}

}  // namespace blocking_detail

// Runs `work` on `pool` and resumes the caller on its own executor with the
// result; without a pool (tests of a single handler) or once it is closed,
// it runs in place.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool* pool, F work) {
  using R = std::invoke_result_t<F>;
  if (!pool) co_return work();
  auto ticket = pool->take();
  if (!ticket) co_return work();
  // The ticket goes with the work until a pool thread has it, so closing
  // never joins the threads while the work is still on its way. Nothing can
  // cut the work short, so a cancelled caller waits for it and ends at its
  // own next wait: the pool's side is never handed the cancellation, which
  // a pool thread would take up while the work runs and throw from once it
  // ends, where nothing catches it.
  co_return co_await boost::asio::co_spawn(
      pool->threads(), blocking_detail::on_pool<R>(std::move(work), std::move(ticket)),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

}  // namespace brelk

#endif  // BRELK_ASYNC_BLOCKING_H_
