// Waits on the calling thread for a condition the test cannot be told of.
#ifndef BRELK_TESTS_SUPPORT_WAIT_UNTIL_H_
#define BRELK_TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <functional>
#include <thread>

namespace brelk {

// Polls `done` until it holds; false when it never did within a guard far
// beyond what any run needs (a minute), so a broken case fails, not hangs.
inline bool wait_until(const std::function<bool()>& done) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(kStep);
  }
  return done();
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_WAIT_UNTIL_H_
