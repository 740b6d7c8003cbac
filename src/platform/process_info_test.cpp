/*
 * Checks current_exe_path in the test binary itself and in a copied probe run as a child, whose
 * printed path must be the same whether or not its file is removed.
 */
#include "platform/process_info.h"

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(CurrentExePath, NamesTheRunningTestBinary) {
  auto path = current_exe_path();
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->filename(), "brelk_platform_test");
  // Compares the files themselves, so a different spelling of the build directory does not matter.
  EXPECT_TRUE(fs::equivalent(*path, fs::path(BRELK_BINARY_DIR) / "src/platform/brelk_platform_test"));
}

TEST(CurrentExePath, StripsTheDeletedSuffixOfARemovedBinary) {
  TempDir dir;
  // A directory name with a space and non-ASCII letters, as users have them.
  fs::path home = dir.path() / "мой каталог";
  fs::create_directories(home);
  fs::path copy = home / "probe";
  fs::copy_file(BRELK_EXE_PATH_PROBE, copy);

  auto kept = testing::run_child({copy.string()});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, copy.string());

  auto removed = testing::run_child({copy.string(), "--remove-self"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  // Shows that the file really went; otherwise there would be no suffix to strip and the next
  // check would prove nothing.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(removed.out, copy.string());
}

}  // namespace
}  // namespace brelk
