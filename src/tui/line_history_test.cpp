/*
 * Checks the line history against real files in a temporary directory: what a later opening
 * recalls, which lines are dropped, when a long file is cut, and that the file ends up with the
 * private mode.
 */
#include "tui/line_history.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using ::testing::ElementsAre;

TEST(LineHistoryTest, SentLinesComeBackAtTheNextStartFromAPrivateFile) {
  TempDir dir;
  const auto path = dir.path() / "history.txt";
  // With no umask bits set, the private mode can come only from open itself. The umask belongs to
  // the whole process, so it is put back right after.
  const mode_t old_umask = ::umask(0);
  auto first = LineHistory::open(path);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->lines().empty());
  EXPECT_EQ(file_mode(path), kPrivateFileMode) << "created private even with an open umask";
  for (const char* line : {"привет", "", "второй", "второй", "привет"}) ASSERT_TRUE(first->add(line));
  EXPECT_THAT(first->lines(), ElementsAre("привет", "второй", "привет"))
      << "no empty lines, no repeat of the last";

  auto second = LineHistory::open(path);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->lines(), ElementsAre("привет", "второй", "привет"));
  ASSERT_TRUE(second->add("третий"));
  EXPECT_EQ(read_file(path).value(), "привет\nвторой\nпривет\nтретий\n");
}

TEST(LineHistoryTest, AWideFileIsNarrowedAndBrokenLinesAreSkipped) {
  TempDir dir;
  const auto path = dir.path() / "history.txt";
  // The bytes \xff\xfe are not UTF-8 and the third line is empty, so both are skipped; "b" counts
  // without a line feed.
  ASSERT_TRUE(write_file(path, "a\n\xff\xfe\n\nb", 0644));
  // Set explicitly, since the umask may have narrowed the mode given at creation.
  ASSERT_TRUE(set_file_mode(path, 0644));
  auto history = LineHistory::open(path);
  ASSERT_TRUE(history);
  EXPECT_THAT(history->lines(), ElementsAre("a", "b"));
  EXPECT_EQ(file_mode(path), kPrivateFileMode);
}

TEST(LineHistoryTest, OnlyTheNewestLinesAreKeptAndALongFileIsCut) {
  TempDir dir;
  const auto path = dir.path() / "history.txt";
  std::string text;
  const std::size_t total = 2 * LineHistory::kLimit + 5;
  for (std::size_t i = 0; i < total; ++i) text += "строка " + std::to_string(i) + "\n";
  ASSERT_TRUE(write_file(path, text, kPrivateFileMode));
  auto history = LineHistory::open(path);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->lines().size(), LineHistory::kLimit);
  EXPECT_EQ(history->lines().front(), "строка " + std::to_string(total - LineHistory::kLimit));
  EXPECT_EQ(history->lines().back(), "строка " + std::to_string(total - 1));
  ASSERT_TRUE(history->add("новая"));
  EXPECT_EQ(history->lines().size(), LineHistory::kLimit);
  EXPECT_EQ(history->lines().back(), "новая");

  // The file now has 1001 lines, so this opening drops the oldest in memory, as add did.
  auto again = LineHistory::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lines(), history->lines()) << "the cut file holds what memory held";
  EXPECT_EQ(file_mode(path), kPrivateFileMode);
}

}  // namespace
}  // namespace brelk
