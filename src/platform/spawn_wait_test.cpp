/*
 * Runs real `sh` scripts through both spawn functions and checks what comes back: output, exit
 * code, errors, directory, process group and environment. Where the child shares the test's
 * streams, its exit status is all there is to check.
 */
#include "platform/spawn_wait.h"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(SpawnWait, CapturesBothStreamsTheCodeAndRunsInTheGivenDirectory) {
  TempDir dir;
  auto real = canonical_path(dir.path());
  ASSERT_TRUE(real);
  // `pwd -P` prints the path with symlinks resolved, so the expected text is built from the
  // canonical path. `read` meets the end of /dev/null at once and fails, which prints "no-input".
  auto run = spawn_and_capture("sh", {"-c", "pwd -P; echo warn >&2; read x || echo no-input; exit 3"},
                               dir.path());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, real->string() + "\nno-input\n");
  EXPECT_EQ(run->err, "warn\n");
  EXPECT_EQ(run->status.code, 3);
  EXPECT_FALSE(run->status.success());
}

TEST(SpawnWait, ExitCodesAndSignalDeaths) {
  struct Case {
    std::string script;
    std::optional<int> code;
  };
  // A child killed by a signal has no exit code. An empty optional does not equal 0, so the
  // success check below expects false for it.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -9 $$", std::nullopt}}) {
    auto status = spawn_and_wait("sh", {"-c", c.script}, {});
    ASSERT_TRUE(status) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->success(), c.code == 0) << c.script;
  }
}

// Each stream carries more than the usual 64 KiB Linux pipe buffer: 3000 lines of 40 digits and a
// newline make 123000 bytes, and the extra "e" makes 126000 on the other. Reading one stream to
// its end before the other would hang.
TEST(SpawnWait, LargeOutputOnBothStreamsDoesNotStall) {
  auto run = spawn_and_capture(
      "sh",
      {"-c",
       "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
       "echo e0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"},
      {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 3000u * 41);
  EXPECT_EQ(run->err.size(), 3000u * 42);
}

TEST(SpawnWait, AProgramThatCannotStartIsAnError) {
  auto missing = spawn_and_wait("brelk-no-such-program-here", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  TempDir dir;
  // The program exists here; the missing working directory alone makes the start fail.
  auto bad_dir = spawn_and_capture("sh", {"-c", "true"}, dir.path() / "absent");
  EXPECT_FALSE(bad_dir);
}

// A build tool run from a terminal must get its Ctrl+C: the child stays in
// our (the foreground) process group, and gets our environment.
TEST(SpawnWait, ChildStaysInOurProcessGroupWithOurEnvironment) {
  const std::string group = std::to_string(::getpgrp());
  // Field 5 of /proc/PID/stat is the process group. `cut` ends its line with a newline and `printf
  // %s` adds none, hence the expected text.
  auto run = spawn_and_capture("sh", {"-c", "cut -d' ' -f5 /proc/$$/stat; printf %s \"$PATH\""}, {});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, group + "\n" + env_var("PATH").value_or(""));

  auto status = spawn_and_wait("sh", {"-c", "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = " + group + " ]"},
                               {});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(SpawnWait, ARelativeProgramIsTakenFromTheGivenDirectory) {
  TempDir dir;
  auto tool = dir.path() / "tool";
  ASSERT_TRUE(write_file(tool, "#!/bin/sh\necho \"$0\" \"$@\"\n"));
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // A name with a slash is not looked up in PATH, so it resolves against the child's directory.
  auto run = spawn_and_capture("./tool", {"a b"}, dir.path());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, "./tool a b\n");
}

}  // namespace
}  // namespace brelk
