#include "platform/stop_signal.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace brelk {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownDeadline, AShutdownThatHangsIsKilledAtTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ShutdownDeadline deadline(50ms);
        std::this_thread::sleep_for(60s);  // only a guard: the kill comes long before
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

// Past the limit the shutdown is told first, and one that then finishes
// within the grace ends as it would have, not killed.
TEST(ShutdownDeadline, PastTheLimitItSpeaksAndAShutdownThatThenEndsIsNotKilled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> told;
        auto heard = told.get_future();
        {
          ShutdownDeadline deadline(
              0ms,
              [&] {
                std::fputs("остановка не уложилась\n", stderr);
                told.set_value();
              },
              24h);
          heard.wait();
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "остановка не уложилась");
}

TEST(ShutdownDeadline, DroppingItDisarmsItAtOnce) {
  // Returns without waiting out the limit, and its watch is gone with it.
  { ShutdownDeadline deadline(24h); }
  SUCCEED();
}

}  // namespace
}  // namespace brelk
