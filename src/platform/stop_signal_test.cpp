#include "platform/stop_signal.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

TEST(ShutdownDeadline, DroppingItDisarmsItAtOnce) {
  // Returns without waiting out the limit, and its watch is gone with it.
  { ShutdownDeadline deadline(24h); }
  SUCCEED();
}

}  // namespace
}  // namespace brelk
