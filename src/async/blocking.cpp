#include "async/blocking.h"

#include <thread>

#include "async/wake_signal.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

// A thread takes its name from the one that starts it: the pool's threads
// are started under a name of their own, so they never pass for the I/O
// threads of whichever thread made the pool.
std::unique_ptr<boost::asio::thread_pool> started_under_own_name(std::size_t threads) {
  const std::string maker = this_thread_name();
  name_this_thread(kBlockingThreadName);
  auto pool = std::make_unique<boost::asio::thread_pool>(threads);
  name_this_thread(maker.c_str());
  return pool;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t threads) : pool_(started_under_own_name(threads)) {}

BlockingPool::Ticket::~Ticket() { give_back(); }

BlockingPool::Ticket BlockingPool::take() {
  std::lock_guard lock(mutex_);
  if (closed_) return Ticket(nullptr);
  ++taken_;
  return Ticket(this);
}

void BlockingPool::give_back() {
  std::lock_guard lock(mutex_);
  if (--taken_ == 0) idle_.notify_all();
}

void BlockingPool::close() {
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // Work taken but not yet handed to a thread must still find one.
    idle_.wait(lock, [this] { return taken_ == 0; });
  }
  std::lock_guard join_lock(join_mutex_);
  pool_->join();
}

bool BlockingPool::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

boost::asio::awaitable<void> close_pool(BlockingPool& pool) {
  auto done = co_await WakeSignal::make();
  std::thread closer([&pool, done] {
    pool.close();
    done->wake();
  });
  (void)co_await done->wait();
  closer.join();
}

}  // namespace brelk
