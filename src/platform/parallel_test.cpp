/*
 * Checks that run_in_parallel runs each index exactly once and hands a part's exception to its
 * caller, counting in atomics because parts may run on several threads at once.
 */
#include "platform/parallel.h"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(RunInParallel, RunsEveryPartOnce) {
  struct Case {
    std::size_t parts;
    std::size_t threads;
  };
  // Covers no parts, fewer parts than threads, a single thread and more parts than threads.
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 1}, Case{100, 4}, Case{5, 16}}) {
    std::vector<std::atomic<int>> runs(c.parts);
    run_in_parallel(c.parts, c.threads, [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < c.parts; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << "part " << i << " of " << c.parts << " on " << c.threads;
    }
  }
}

// A part that throws on a helper thread must reach the caller, not end the process.
TEST(RunInParallel, APartsExceptionReachesTheCaller) {
  std::atomic<int> ended{0};
  EXPECT_THROW(run_in_parallel(64, 4,
                               [&](std::size_t i) {
                                 if (i == 5) throw std::runtime_error("part 5");
                                 ++ended;
                               }),
               std::runtime_error);
  // Part 5 throws before it counts itself, so the total is at most 63.
  EXPECT_LT(ended.load(), 64);
}

}  // namespace
}  // namespace brelk
