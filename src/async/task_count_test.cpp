/*
 * Checks both ends of until_none: woken by the last leave on another thread, and giving up at its
 * limit.
 */
#include "async/task_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/support/run_awaitable.h"

namespace brelk {
namespace {

using namespace std::chrono_literals;

TEST(TaskCountTest, WaitEndsWhenTheLastTaskLeaves) {
  TaskCount count;
  std::optional<TaskCount::Entry> a(count.enter());
  std::optional<TaskCount::Entry> b(count.enter());
  EXPECT_EQ(count.count(), 2u);
  std::thread leaver([&] {
    a.reset();
    b.reset();
  });
  // The limit is far longer than the test should take, so the wait must end by the count reaching
  // zero.
  EXPECT_TRUE(testing::run_awaitable(count.until_none(600s)));
  leaver.join();
  EXPECT_EQ(count.count(), 0u);
}

TEST(TaskCountTest, WaitGivesUpAfterTheLimit) {
  TaskCount count;
  auto entry = count.enter();
  EXPECT_FALSE(testing::run_awaitable(count.until_none(1ms)));
  entry.leave();
  EXPECT_TRUE(testing::run_awaitable(count.until_none(1ms)));
}

}  // namespace
}  // namespace brelk
