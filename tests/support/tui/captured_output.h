// Test helper: an output sink whose lines are kept for the test to read,
// from any thread, and waited for.
#ifndef BRELK_TESTS_SUPPORT_TUI_CAPTURED_OUTPUT_H_
#define BRELK_TESTS_SUPPORT_TUI_CAPTURED_OUTPUT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/output_sink.h"

namespace brelk::testing {

class CapturedOutput {
 public:
  CapturedOutput()
      : sink_([this](std::string_view text) {
          {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
          }
          changed_.notify_all();
        }) {}

  OutputSink& sink() { return sink_; }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines once one of them is `line`; throws with them after a
  // generous guard time.
  std::vector<std::string> wait_for(const std::string& line) const {
    std::unique_lock lock(mutex_);
    const bool seen = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& l : lines_) {
        if (l == line) return true;
      }
      return false;
    });
    if (!seen) {
      std::string all;
      for (const auto& l : lines_) all += l + "\n";
      throw std::runtime_error("no line \"" + line + "\" in:\n" + all);
    }
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  OutputSink sink_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_TUI_CAPTURED_OUTPUT_H_
