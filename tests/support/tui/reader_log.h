// What the terminal client's stream reader passed on, kept for a test and
// waited for from the test's thread.
#ifndef BRELK_TESTS_SUPPORT_TUI_READER_LOG_H_
#define BRELK_TESTS_SUPPORT_TUI_READER_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tui/sse_reader.h"

namespace brelk::testing {

class ReaderLog {
 public:
  StreamSender sender() {
    return [this](StreamMessage m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(m));
      changed_.notify_all();
    };
  }
  bool wait(const std::function<bool(const std::vector<StreamMessage>&)>& done) {
    std::unique_lock lock(mutex_);
    // A guard against a hang, never a measure.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return done(messages_); });
  }
  // The messages once there are at least `count` (fewer when they never came).
  std::vector<StreamMessage> wait_for(std::size_t count) {
    (void)wait([count](const auto& messages) { return messages.size() >= count; });
    return messages();
  }
  std::vector<StreamMessage> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamMessage> messages_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_TUI_READER_LOG_H_
