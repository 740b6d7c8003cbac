/*
 * Drives a PathWatch on a real file inside a temporary directory: arm it, change something on
 * disk, then ask quiet(). A change that bears on the path makes the answer false, and it stays
 * false until arm() is called again, so the tests arm anew after such a change before they expect
 * quiet.
 */
#include "platform/path_watch.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir());
    ASSERT_TRUE(write_file(file(), "model = \"m0\"\n"));
  }
  fs::path dir() const { return temp_.path() / "top" / "conf"; }
  fs::path file() const { return dir() / "config.toml"; }

  TempDir temp_;
};

TEST_F(PathWatchTest, IsQuietOnlyOnceArmed) {
  PathWatch watch(file());
  EXPECT_FALSE(watch.quiet());
  watch.arm();
  EXPECT_TRUE(watch.quiet());
  // Asking does not use up the answer: with no event in between, a second call says the same.
  EXPECT_TRUE(watch.quiet());
}

TEST_F(PathWatchTest, WhatLeadsNowhereNearTheFileKeepsItQuiet) {
  PathWatch watch(file());
  watch.arm();
  // Beside the file, beside its directory, and the file only read.
  ASSERT_TRUE(write_file(dir() / ".env", "KEY=1\n"));
  // These entries raise events in a watched directory, but under names that do not lead to the
  // file.
  ASSERT_TRUE(write_file(dir() / "config.toml.tmp", "x"));
  fs::rename(dir() / "config.toml.tmp", dir() / "other.toml");
  fs::remove(dir() / "other.toml");
  fs::create_directories(temp_.path() / "top" / "sibling");
  fs::create_directories(temp_.path() / "elsewhere");
  ASSERT_TRUE(read_file(file()));
  EXPECT_TRUE(watch.quiet());

  // The file itself is another matter, and stays so until the next arm.
  ASSERT_TRUE(write_file(file(), "model = \"m1\"\n"));
  EXPECT_FALSE(watch.quiet());
  // An unrelated event read later must not bring back the quiet that the write above ended.
  ASSERT_TRUE(write_file(dir() / ".env", "KEY=2\n"));
  EXPECT_FALSE(watch.quiet());
  watch.arm();
  EXPECT_TRUE(watch.quiet());
}

TEST_F(PathWatchTest, AMissingFileOrDirectoryIsWatchedForItsComing) {
  fs::remove_all(temp_.path() / "top");
  PathWatch watch(file());
  watch.arm();
  EXPECT_TRUE(watch.quiet());
  // The directory above is watched for the entry "top", so making that alone is a change on the
  // path.
  fs::create_directories(temp_.path() / "top");
  EXPECT_FALSE(watch.quiet());

  // The last arm could watch only directories that existed then; arming again extends the watches
  // one level further down.
  watch.arm();
  EXPECT_TRUE(watch.quiet());
  fs::create_directories(dir());
  EXPECT_FALSE(watch.quiet());

  watch.arm();
  EXPECT_TRUE(watch.quiet());
  ASSERT_TRUE(write_file(file(), "model = \"m1\"\n"));
  EXPECT_FALSE(watch.quiet());
}

TEST_F(PathWatchTest, ALinkThatLeadsNowhereIsNeverQuietUntilItsTargetIsThere) {
  fs::remove(file());
  const fs::path target = temp_.path() / "real" / "config.toml";
  fs::create_symlink(target, file());
  PathWatch watch(file());
  watch.arm();
  // Where the target would be made nothing is watched.
  EXPECT_FALSE(watch.quiet());
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(write_file(target, "model = \"m1\"\n"));
  watch.arm();
  EXPECT_TRUE(watch.quiet());
  // Written through the target's own path, not the link, so the watches must cover where the link
  // leads.
  ASSERT_TRUE(write_file(target, "model = \"m2\"\n"));
  EXPECT_FALSE(watch.quiet());
}

}  // namespace
}  // namespace brelk
