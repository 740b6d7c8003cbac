/*
 * Checks own_process_arguments on a real child, first running and then killed, and on pid 0.
 */
#include "platform/process_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process_info.h"
#include "tests/support/running_child.h"

namespace brelk {
namespace {

TEST(OwnProcessArguments, GivesTheArgumentsOfOurOwnLiveProcess) {
  testing::RunningChild child({"/bin/sleep", "30"});
  const std::vector<std::string> want = {"/bin/sleep", "30"};
  // Until the exec, the child still shows the test's own command line.
  std::optional<std::vector<std::string>> args;
  // Up to 500 tries 10 ms apart, about five seconds in all, well within the child's 30 second
  // sleep; the empty optional differs from want, so the first try is always made.
  for (int i = 0; i < 500 && args != want; ++i) {
    args = own_process_arguments(static_cast<std::uint32_t>(child.pid()));
    ::usleep(10000);
  }
  EXPECT_EQ(args, want);
  child.kill_and_wait();
  EXPECT_FALSE(own_process_arguments(static_cast<std::uint32_t>(child.pid())).has_value());
}

TEST(OwnProcessArguments, NothingForPidZero) { EXPECT_FALSE(own_process_arguments(0).has_value()); }

}  // namespace
}  // namespace brelk
