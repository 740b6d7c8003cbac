/*
 * Runs AppendFile on real files in a temporary directory, checking the results both through the
 * object and through independent reads of the path. The tests cover where appends land, what the
 * two factories create or refuse, and how an open file notices that its path has come to name
 * something else.
 */
#include "platform/append_file.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(AppendFile, AppendsAtTheEndAfterReadsAndCuts) {
  TempDir dir;
  auto path = dir.path() / "log";
  ASSERT_TRUE(write_file(path, "one\ntw"));
  auto file = AppendFile::open(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file->read_all(), "one\ntw");
  // Cutting to 4 bytes drops the unfinished "tw" and keeps "one\n". The append must then land at
  // offset 4, not at the old end, which makes 8 bytes.
  ASSERT_TRUE(file->truncate(4));
  ASSERT_TRUE(file->append("two\n"));
  ASSERT_TRUE(file->sync_data());
  EXPECT_EQ(*read_file(path), "one\ntwo\n");
  EXPECT_EQ(*file->read_all(), "one\ntwo\n");
  EXPECT_EQ(*file->size(), 8u);
}

TEST(AppendFile, CreatesAMissingFileAndFailsInAMissingDirectory) {
  TempDir dir;
  auto file = AppendFile::open(dir.path() / "new");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->read_all(), "");
  EXPECT_TRUE(path_is_file(dir.path() / "new"));
  // Just the file itself is created, not its parent directories.
  EXPECT_FALSE(AppendFile::open(dir.path() / "no" / "new"));
}

TEST(AppendFile, KnowsWhenItsPathNoLongerNamesItsFile) {
  namespace fs = std::filesystem;
  // `touch` changes the path behind the back of the open file; `still` tells whether the path
  // should name that file afterwards.
  struct Case {
    const char* what;
    void (*touch)(const fs::path& dir, const fs::path& path);
    bool still;
  };
  const Case cases[] = {
      {"appended to in place",
       [](const fs::path&, const fs::path& p) {
         // A second descriptor on the same file adds 2 bytes, so the first one must report 3 + 2 =
         // 5.
         auto other = AppendFile::open(p);
         if (other) (void)other->append("x\n");
       },
       true},
      {"renamed over by a copy",
       [](const fs::path& d, const fs::path& p) {
         (void)write_file(d / "copy", "");
         (void)rename_path(d / "copy", p);
       },
       false},
      {"deleted", [](const fs::path&, const fs::path& p) { (void)remove_file(p); }, false},
      {"replaced by a link to the same file",
       [](const fs::path& d, const fs::path& p) {
         // The hard link keeps the link count above zero, so the change has to be noticed at the
         // path itself and not by the count.
         fs::create_hard_link(p, d / "kept");
         (void)remove_file(p);
         fs::create_symlink(d / "kept", p);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto path = dir.path() / "log";
    auto file = AppendFile::open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append("ab\n"));
    EXPECT_EQ(*file->size_if_still_at_path(), 3u);
    c.touch(dir.path(), path);
    auto size = file->size_if_still_at_path();
    // Losing the path is a normal answer, an empty optional, and not an error.
    ASSERT_TRUE(size) << size.error().message();
    EXPECT_EQ(size->has_value(), c.still);
    if (c.still) {
      EXPECT_EQ(**size, 5u);  // with what the other opener appended
    }
  }
}

TEST(AppendFile, CreateNewRefusesAnExistingFile) {
  TempDir dir;
  auto path = dir.path() / "temp";
  auto file = AppendFile::create_new(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->append("mine"));
  auto second = AppendFile::create_new(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "не удалось открыть " + path.string() + ": " + system_reason(EEXIST));
  EXPECT_EQ(second.error().os_code(), EEXIST);
  // The refused second call must leave the first writer's content untouched.
  EXPECT_EQ(*read_file(path), "mine");
}

}  // namespace
}  // namespace brelk
