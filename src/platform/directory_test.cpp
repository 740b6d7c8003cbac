#include "platform/directory.h"

#include <algorithm>

#include <gtest/gtest.h>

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
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "sub"}));
  EXPECT_FALSE(list_directory(dir.path() / "missing"));
  EXPECT_FALSE(list_directory(dir.path() / "a"));
}

TEST(FileReader, ReadsInChunksToTheEnd) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "f", "abcdefg"));
  auto reader = FileReader::open(dir.path() / "f");
  ASSERT_TRUE(reader);
  std::string got;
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
