// How many tasks of one kind are going, and a wait for the moment none is:
// a shutdown that has stopped its tasks waits here for them to end.
#ifndef BRELK_ASYNC_TASK_COUNT_H_
#define BRELK_ASYNC_TASK_COUNT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/wake_signal.h"

namespace brelk {

class TaskCount {
 public:
  // Counts one task for as long as it lives.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { leave(); }
    // Stops counting before the end of the scope.
    void leave() {
      if (count_) std::exchange(count_, nullptr)->leave();
    }

   private:
    friend class TaskCount;
    explicit Entry(TaskCount* count) : count_(count) {}
    TaskCount* count_;
  };

  TaskCount() = default;
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

  Entry enter();
  std::size_t count() const;

  // Completes once no task is counted, or when `limit` has passed first;
  // true when none is left.
  boost::asio::awaitable<bool> until_none(std::chrono::milliseconds limit);

 private:
  void leave();

  mutable std::mutex mutex_;
  std::size_t count_ = 0;                             // guarded by mutex_
  std::vector<std::shared_ptr<WakeSignal>> waiting_;  // guarded by mutex_
};

}  // namespace brelk

#endif  // BRELK_ASYNC_TASK_COUNT_H_
