/*
 * Runs the sync of tool executables into a bin directory against real files in a temporary tree.
 * The tests write small fake tools, pass them as registry entries and then look at contents, file
 * identity and permissions in the target. Several of them sync the same directory more than once,
 * because what a run may remove depends on what an earlier run put there.
 */
#include "tools/tool_bin.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/locations.h"
#include "platform/dir.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class ToolBin : public ::testing::Test {
 protected:
  // Writes tools/<name>/<name> and returns a registry entry for it. An existing file is removed
  // first, so a second call with the same name gives a new file instead of changing the one that
  // bin() may share through a hard link.
  ToolEntry tool(const std::string& name, const std::string& content) {
    fs::path dir = tmp_.path() / "tools" / name;
    EXPECT_TRUE(make_directories(dir));
    fs::path exe = dir / name;
    (void)remove_file(exe);
    EXPECT_TRUE(write_file(exe, content));
    fs::permissions(exe, fs::perms::owner_all);
    return ToolEntry{name, exe, "help", "", false, std::nullopt};
  }
  // The fixture doesn't create this directory, so a test that needs it before the first sync has
  // to make it.
  fs::path bin() const { return tmp_.path() / "inst" / "bin"; }

  TempDir tmp_;
};

TEST_F(ToolBin, FillsAMissingDirectory) {
  auto a = tool("alpha", "A1");
  auto grep = tool("grep", "G");
  auto dir = link_tool_binaries_into(bin(), {a, grep});
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, bin());
  EXPECT_EQ(*read_file(bin() / "alpha"), "A1");
  EXPECT_TRUE(same_file(bin() / "alpha", a.exe));
  // A registry tool named grep gets no entry, yet the call still succeeds: a skipped name is not
  // an error.
  EXPECT_FALSE(path_exists(bin() / "grep"));
}

TEST_F(ToolBin, RemovesOnlyItsOwnStaleEntries) {
  auto a = tool("alpha", "A");
  auto b = tool("beta", "B");
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a, b}).ok());
  ASSERT_TRUE(write_file(bin() / "foreign", "mine"));
  ASSERT_TRUE(write_file(bin() / "grep", "user grep"));
  ASSERT_TRUE(make_directories(bin() / "subdir"));

  // beta has left the list, so its entry must go. grep is now in the list while a user's file
  // holds that name, and the file must be neither overwritten nor removed.
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a, tool("grep", "G")}).ok());
  EXPECT_FALSE(path_exists(bin() / "beta"));
  EXPECT_EQ(*read_file(bin() / "foreign"), "mine");
  EXPECT_EQ(*read_file(bin() / "grep"), "user grep");
  EXPECT_TRUE(path_is_directory(bin() / "subdir"));
  EXPECT_TRUE(path_exists(bin() / "alpha"));

  // An empty registry takes away what is ours and nothing else.
  ASSERT_TRUE(link_tool_binaries_into(bin(), {}).ok());
  EXPECT_FALSE(path_exists(bin() / "alpha"));
  EXPECT_EQ(*read_file(bin() / "foreign"), "mine");
  EXPECT_TRUE(path_is_directory(bin()));
}

TEST_F(ToolBin, RebuiltToolIsRefreshedAndSameInodeLeftAlone) {
  auto a = tool("alpha", "old build");
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a}).ok());

  // A second sync with nothing changed keeps the very same file and content.
  const auto before = fs::hard_link_count(a.exe);
  // Source and entry are one inode here, so copying the file onto itself could empty both. The
  // content checks would catch that, and the link count would catch an extra link left behind.
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a}).ok());
  EXPECT_EQ(*read_file(a.exe), "old build");
  EXPECT_EQ(*read_file(bin() / "alpha"), "old build");
  EXPECT_TRUE(same_file(bin() / "alpha", a.exe));
  EXPECT_EQ(fs::hard_link_count(a.exe), before);

  // The build writes a new file under the tool's name.
  a = tool("alpha", "new build");
  // Until this sync, the entry still refers to the removed old file and its old content.
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a}).ok());
  EXPECT_EQ(*read_file(bin() / "alpha"), "new build");
  EXPECT_TRUE(same_file(bin() / "alpha", a.exe));
}

TEST_F(ToolBin, ForeignFileOrLinkUnderAToolNameIsReplacedNotWrittenThrough) {
  auto a = tool("alpha", "A");
  ASSERT_TRUE(make_directories(bin()));
  ASSERT_TRUE(write_file(tmp_.path() / "elsewhere", "keep me"));
  // Opening bin()/alpha for writing would follow this link and turn "keep me" into "A". The entry
  // itself has to be replaced.
  fs::create_symlink(tmp_.path() / "elsewhere", bin() / "alpha");
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a}).ok());
  EXPECT_EQ(path_is_symlink(bin() / "alpha"), false);
  EXPECT_EQ(*read_file(bin() / "alpha"), "A");
  EXPECT_EQ(*read_file(tmp_.path() / "elsewhere"), "keep me");
}

TEST_F(ToolBin, FailureIsReturnedAfterEarlierEntries) {
  auto a = tool("alpha", "A");
  // Without write permission on the source, linking and later removal must manage without opening
  // it for writing.
  fs::permissions(a.exe, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(link_tool_binaries_into(bin(), {a}).ok());

  // This executable is never created. It stands second so that alpha is handled before the
  // failure.
  ToolEntry missing{"ghost", tmp_.path() / "tools" / "ghost" / "ghost", "h", "", false, std::nullopt};
  auto r = link_tool_binaries_into(bin(), {a, missing});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_not_found()) << r.error().message();
  // Entries before the failure stay in place and stay ours.
  EXPECT_TRUE(path_exists(bin() / "alpha"));
  ASSERT_TRUE(link_tool_binaries_into(bin(), {}).ok());
  EXPECT_FALSE(path_exists(bin() / "alpha"));
}

TEST_F(ToolBin, UsesTheConfiguredDirectory) {
  Config config;
  config.tools_dir = (tmp_.path() / "tools").string();
  config.sessions_dir = (tmp_.path() / "data" / "sessions").string();
  auto r = link_tool_binaries(config, {tool("alpha", "A")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, tool_bin_dir(config));
  EXPECT_TRUE(path_exists(*r / "alpha"));
}

TEST_F(ToolBin, CopiesAcrossFileSystems) {
  // /dev/shm is a file system of its own on most machines; without one there
  // is nothing to check here.
  if (!path_is_directory("/dev/shm")) GTEST_SKIP();
  const char* old = std::getenv("TMPDIR");
  ::setenv("TMPDIR", "/dev/shm", 1);
  TempDir other;
  // A variable that was unset before is unset again, not left as an empty string.
  old ? (void)::setenv("TMPDIR", old, 1) : (void)::unsetenv("TMPDIR");
  auto a = tool("alpha", "A");
  // A hard link that succeeds proves both directories share a file system, so the copy path can't
  // be exercised.
  if (make_hard_link(a.exe, other.path() / "probe")) GTEST_SKIP();
  ASSERT_TRUE(link_tool_binaries_into(other.path() / "bin", {a}).ok());
  EXPECT_EQ(*read_file(other.path() / "bin" / "alpha"), "A");
  EXPECT_FALSE(same_file(other.path() / "bin" / "alpha", a.exe));
  // A copy is a separate file, so the execute bit has to be carried over. The mask ignores the
  // other permission bits.
  EXPECT_EQ(fs::status(other.path() / "bin" / "alpha").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
}

}  // namespace
}  // namespace brelk
