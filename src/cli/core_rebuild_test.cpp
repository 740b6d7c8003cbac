/*
 * Tests the PATH lookup on real directories, files and links under a temporary root. The first
 * test feeds path lists built from absolute directories and compares the answer with the expected
 * file. The second moves the process into the temporary root, so its current directory must be put
 * back before the test ends.
 */
#include "cli/core_rebuild.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/dir.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(FindInstalledCore, FirstRegularFileInPathOrder) {
  TempDir tmp;
  const fs::path root = *canonical_path(tmp.path());
  const fs::path none = root / "none", as_dir = root / "as_dir", linked = root / "linked",
                 first = root / "first", second = root / "second";
  for (const auto& d : {none, as_dir, linked, first, second}) ASSERT_TRUE(make_directories(d));
  ASSERT_TRUE(make_directories(as_dir / "brelk"));
  ASSERT_TRUE(write_file(first / "brelk", "first"));
  ASSERT_TRUE(write_file(second / "brelk", "second"));
  // The link's target is a regular file, so a lookup that followed links would accept this entry.
  fs::create_symlink(first / "brelk", linked / "brelk");

  struct Case {
    std::string path_list;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {none.string(), std::nullopt},
      {first.string() + ":" + second.string(), first / "brelk"},
      {second.string() + ":" + first.string(), second / "brelk"},
      // Directories and links of that name are passed over.
      {as_dir.string() + ":" + linked.string() + ":" + second.string(), second / "brelk"},
      {linked.string(), std::nullopt},
      // Empty and relative entries never name the installed core.
      {"::" + second.string(), second / "brelk"},
      {"first:" + none.string(), std::nullopt},
      {none.string() + "::" + first.string() + ":", first / "brelk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_installed_core(c.path_list), c.found) << c.path_list;
  }
}

TEST(FindInstalledCore, RelativeEntriesAreSkippedWhereTheyWouldResolve) {
  TempDir tmp;
  const fs::path root = *canonical_path(tmp.path());
  ASSERT_TRUE(make_directories(root / "bin"));
  ASSERT_TRUE(write_file(root / "bin" / "brelk", "here"));
  ASSERT_TRUE(write_file(root / "brelk", "here"));
  auto before = current_directory();
  ASSERT_TRUE(before);
  ASSERT_TRUE(set_current_directory(root));
  // Four entries: ".", "bin" and two empty ones. Resolved against the current directory, "bin"
  // would give bin/brelk and the others brelk, and both files exist, so nothing but skipping
  // yields an empty answer.
  auto found = find_installed_core(".:bin::");
  ASSERT_TRUE(set_current_directory(*before));
  EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace brelk
