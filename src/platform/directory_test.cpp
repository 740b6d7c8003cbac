/*
 * Exercises listing, entry metadata, the current directory and chunked reading against real files
 * in a temporary directory. Each test builds its own tree, so none depends on another's files. The
 * current directory belongs to the whole process, so the test that changes it also has to change
 * it back.
 */
#include "platform/directory.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/dir.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(Directory, ListsEntriesWithoutDotsAndFailsOnMissing) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "a", ""));
  ASSERT_TRUE(make_directories(dir.path() / "sub"));
  auto names = list_directory(dir.path());
  ASSERT_TRUE(names);
  // The system's order is unspecified, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));
  EXPECT_FALSE(list_directory(dir.path() / "missing"));
  // A regular file is no directory, so opening it as one fails just as a missing path does.
  EXPECT_FALSE(list_directory(dir.path() / "a"));
}

TEST(Directory, CurrentDirectoryFollowsAChangeAndAFailedChangeKeepsIt) {
  TempDir dir;
  auto before = current_directory();
  ASSERT_TRUE(before);
  ASSERT_TRUE(set_current_directory(dir.path()));
  auto inside = current_directory();
  auto missing = set_current_directory(dir.path() / "missing");
  auto after_failure = current_directory();
  // Goes back before the results are checked: a failed ASSERT returns early and would leave later
  // tests in this directory.
  ASSERT_TRUE(set_current_directory(*before));
  ASSERT_TRUE(inside);
  // getcwd gives a path with links resolved, while the temporary directory may be named through a
  // link, so the canonical form is compared.
  EXPECT_EQ(*inside, *canonical_path(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  ASSERT_TRUE(after_failure);
  EXPECT_EQ(*after_failure, *inside);
}

TEST(Directory, EntryInfoDoesNotFollowLinks) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "f", "abc"));
  ASSERT_TRUE(make_directories(dir.path() / "sub"));
  // The link points at a directory, so following it by mistake would show up as is_directory.
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  auto f = entry_info(dir.path() / "f");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->is_directory);
  EXPECT_FALSE(f->is_symlink);
  EXPECT_EQ(f->size, 3u);
  // A whole second is set so that the expected value is exact: 1700000000 s is 1700000000000000000
  // ns.
  std::filesystem::last_write_time(dir.path() / "f",
                                   std::filesystem::file_time_type::clock::from_sys(
                                       std::chrono::sys_seconds(std::chrono::seconds(1700000000))));
  EXPECT_EQ(entry_info(dir.path() / "f")->mtime_ns, 1700000000LL * 1000000000);
  EXPECT_TRUE(entry_info(dir.path() / "sub")->is_directory);
  auto link = entry_info(dir.path() / "link");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_symlink);
  EXPECT_FALSE(link->is_directory);
  EXPECT_FALSE(entry_info(dir.path() / "missing"));
}

TEST(FileReader, ReadsInChunksToTheEnd) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "f", "abcdefg"));
  auto reader = FileReader::open(dir.path() / "f");
  ASSERT_TRUE(reader);
  std::string got;
  // Three bytes do not divide the seven in the file: the reads give 3, 3 and 1 bytes, then 0 for
  // the end.
  char buf[3];
  for (;;) {
    auto n = reader->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefg");
  EXPECT_FALSE(FileReader::open(dir.path() / "missing"));
}

}  // namespace
}  // namespace brelk
