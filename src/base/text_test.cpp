/*
 * Checks the shortening helpers against exact results, with limits below, at and above the text's
 * length. Multi-byte letters show that limits count characters, not bytes.
 */
#include "base/text.h"
#include "tests/support/repeat.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(TruncateMiddle, KeepsThreeQuartersInFrontAndAQuarterBehind) {
  // Limit 5 keeps floor(15/4) = 3 characters in front and floor(5/4) = 1 behind.
  EXPECT_EQ(truncate_middle("abcdefghij", 5), "abc\n[... обрезано 5 символов из 10 ...]\nj");
  EXPECT_EQ(truncate_middle("abcdefghij", 8), "abcdef\n[... обрезано 2 символов из 10 ...]\nij");
  EXPECT_EQ(truncate_middle("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(truncate_middle("abc", 0), "\n[... обрезано 3 символов из 3 ...]\n");
  // With limit 1 both shares round down to zero, so only the marker remains.
  EXPECT_EQ(truncate_middle("abcdef", 1), "\n[... обрезано 5 символов из 6 ...]\n");
  EXPECT_EQ(truncate_middle("abcdef", 2), "a\n[... обрезано 4 символов из 6 ...]\n");
  EXPECT_EQ(truncate_middle("abcdef", 3), "ab\n[... обрезано 3 символов из 6 ...]\n");
  for (std::size_t limit : {0u, 1u, 100u}) EXPECT_EQ(truncate_middle("", limit), "");
}

TEST(TruncateMiddle, CountsCyrillicLettersAsOneCharacterEach) {
  std::string text = repeat("ж", 1000) + repeat("ы", 1500) + repeat("ю", 500);  // 6000 bytes
  // The limit lies between the 3000 characters and the 6000 bytes, so counting bytes would wrongly
  // cut this text.
  EXPECT_EQ(truncate_middle(text, 4000), text);
  EXPECT_EQ(truncate_middle(text, 2000), repeat("ж", 1000) + repeat("ы", 500) +
                                             "\n[... обрезано 1000 символов из 3000 ...]\n" +
                                             repeat("ю", 500));
  // Never splits a character, four-byte ones included.
  EXPECT_EQ(truncate_middle("😀😁😂😃😄😅😆😇", 4), "😀😁😂\n[... обрезано 4 символов из 8 ...]\n😇");
}

TEST(ClipChars, AddsAnEllipsisOnlyWhenSomethingWasCut) {
  std::string text = repeat("я", 140);
  EXPECT_EQ(clip_chars(text, 140), text);
  EXPECT_EQ(clip_chars(text + "z", 140), text + "…");
  EXPECT_EQ(clip_chars("abc", 0), "…");
  EXPECT_EQ(clip_chars("", 0), "");
}

TEST(OneLinePreview, JoinsWordsAndFlattensLineFeeds) {
  EXPECT_EQ(one_line_preview({"echo", "a\nb"}), "echo a b");
  // Only the line feed becomes a space; the carriage return stays.
  EXPECT_EQ(one_line_preview({"printf", "x\r\ny"}), "printf x\r y");
  EXPECT_EQ(one_line_preview({}), "");
  EXPECT_EQ(one_line_preview({"", ""}), " ");
  std::string long_word = repeat("щ", 156);
  // Four letters, a space and 156 more make 161 characters; the first 160 stay, which leaves 155
  // of the long word before the ellipsis.
  EXPECT_EQ(one_line_preview({"echo", long_word}), "echo " + repeat("щ", 155) + "…");  // 161 chars
  EXPECT_EQ(one_line_preview({"echo", repeat("щ", 155)}), "echo " + repeat("щ", 155));
}

}  // namespace
}  // namespace brelk
