/*
 * Checks how the tool PATH is composed, using real directories under a TempDir and hand-filled
 * inputs instead of the process environment. The fixture sets up an executable directory, a bin
 * directory and a home with two of the known subdirectories; each test changes the inputs it cares
 * about and compares the whole joined string, so order and omissions are checked together.
 */
#include "tools/search_path.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

class SearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    // "home/bin" and "home/.local/bin" are the only home candidates created; "p1" and "p2" serve
    // as inherited entries.
    for (const char* d : {"exe", "bin", "p1", "p2", "home/.local/bin", "home/bin"}) {
      ASSERT_TRUE(make_directories(dir_.path() / d).ok());
    }
    inputs_.bin_dir = dir_.path() / "bin";
    inputs_.exe_dir = dir_.path() / "exe";
    inputs_.home = root_ + "/home";
  }

  std::optional<std::string> compose(std::string inherited) {
    // Overwrites only the inherited PATH; other changes a test made to inputs_ stay in effect.
    inputs_.inherited_path = std::move(inherited);
    return compose_tool_search_path(inputs_);
  }

  TempDir dir_;
  std::string root_;
  SearchPathInputs inputs_;
};

TEST_F(SearchPathTest, OrderIsExeDirHomeDirsInheritedPathThenBin) {
  // .cargo/bin, .bun/bin and .npm-global/bin do not exist and are not added.
  EXPECT_EQ(compose(root_ + "/p2:" + root_ + "/p1"),
            root_ + "/exe:" + root_ + "/home/.local/bin:" + root_ + "/home/bin:" + root_ +
                "/p2:" + root_ + "/p1:" + root_ + "/bin");
}

TEST_F(SearchPathTest, WithoutHomeOrPathOnlyTheExeDirAndBinRemain) {
  inputs_.home.reset();
  inputs_.inherited_path.reset();
  EXPECT_EQ(compose_tool_search_path(inputs_), root_ + "/exe:" + root_ + "/bin");
}

TEST_F(SearchPathTest, RepeatedDirectoriesStayAtTheirFirstPlace) {
  // "/exe/", "//p1" and "/./p2" are other spellings of directories already listed. The inherited
  // "/bin" entry also makes the one appended at the end a repeat.
  EXPECT_EQ(compose(root_ + "/p1:" + root_ + "/exe/:" + root_ + "/p2:" + root_ + "//p1:" + root_ +
                    "/./p2:" + root_ + "/bin"),
            root_ + "/exe:" + root_ + "/home/.local/bin:" + root_ + "/home/bin:" + root_ +
                "/p1:" + root_ + "/p2:" + root_ + "/bin");
}

TEST_F(SearchPathTest, ADirectoryShadowingACommonCommandToolIsDropped) {
  ASSERT_TRUE(write_file(dir_.path() / "p1/grep", "#!/bin/sh\n").ok());
  ASSERT_TRUE(make_directories(dir_.path() / "p2/mytool").ok());
  inputs_.home.reset();
  // "mytool" is not a common command name: p2 stays although it holds one.
  inputs_.registry_tool_names = {"mytool", "grep"};
  // p1 goes because it holds "grep", a common command name that is also a registry tool; /usr/bin
  // is exempt from that test.
  EXPECT_EQ(compose(root_ + "/p1:" + root_ + "/p2:/usr/bin"),
            root_ + "/exe:" + root_ + "/p2:/usr/bin:" + root_ + "/bin");
  ASSERT_TRUE(path_is_file("/usr/bin/grep") || path_is_file("/bin/grep"));
  // With no registry tool called "grep" there is nothing to hide, so p1 stays although the file is
  // still there.
  inputs_.registry_tool_names = {};
  EXPECT_EQ(compose(root_ + "/p1"), root_ + "/exe:" + root_ + "/p1:" + root_ + "/bin");
}

TEST_F(SearchPathTest, AnUnjoinableDirectoryIsDroppedAloneAndEmptyEntriesAreSkipped) {
  ASSERT_TRUE(make_directories(dir_.path() / "odd:dir").ok());
  inputs_.home = root_ + "/odd:dir";  // its subdirectories do not exist
  inputs_.exe_dir = dir_.path() / "odd:dir";
  // The four empty entries around p1 vanish, and the executable's directory is lost for its colon
  // without affecting the others.
  EXPECT_EQ(compose("::" + root_ + "/p1::"), root_ + "/p1:" + root_ + "/bin");
}

TEST_F(SearchPathTest, NothingLeftGivesNoPathAtAll) {
  inputs_.exe_dir.reset();
  inputs_.home.reset();
  inputs_.bin_dir = dir_.path() / "b:in";
  // The empty PATH adds no candidate and the colon rules out the bin directory, so the result is
  // nullopt, not an empty string.
  EXPECT_EQ(compose(""), std::nullopt);
}

}  // namespace
}  // namespace brelk
