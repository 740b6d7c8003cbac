/*
 * Starts real shell children and checks the intended order of use: open the exit descriptor, poll
 * it until it is readable, then reap by pid.
 */
#include "platform/child_exit.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <filesystem>

#include "platform/spawn.h"

namespace brelk {
namespace {

int start_detached(const char* script) {
  // EXPECT is used because ASSERT cannot return from a function with a result; callers test for -1
  // instead.
  SpawnRequest request;
  request.program = "/bin/sh";
  request.argv0 = "sh";
  request.args = {"-c", script};
  auto pid = spawn_detached(request);
  EXPECT_TRUE(pid.ok()) << pid.error().message();
  return pid.ok() ? *pid : -1;
}

TEST(ChildExitTest, ReapsTheExitedChildSoNoZombieStays) {
  const int pid = start_detached("exit 3");
  ASSERT_GT(pid, 0);
  auto fd = open_child_exit_fd(pid);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  pollfd p{*fd, POLLIN, 0};
  // Waiting here keeps the reap from racing the child's exit.
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  EXPECT_TRUE(reap_child_if_exited(pid));
  ::close(*fd);
  // A zombie keeps its /proc entry, so a missing entry proves the reap.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // Nothing of it is left for a second reap.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildExitTest, LeavesARunningChildAlone) {
  const int pid = start_detached("sleep 60");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(reap_child_if_exited(pid));
  ::kill(pid, SIGKILL);
  // An exited child holds its pid until it is reaped, so opening after the kill works even if it
  // is already dead.
  auto fd = open_child_exit_fd(pid);
  ASSERT_TRUE(fd.ok());
  pollfd p{*fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  EXPECT_TRUE(reap_child_if_exited(pid));
  ::close(*fd);
}

// The number lies above the highest pid Linux hands out.
TEST(ChildExitTest, NoSuchChildIsAnError) { EXPECT_FALSE(open_child_exit_fd(0x7ffffff0).ok()); }

}  // namespace
}  // namespace brelk
