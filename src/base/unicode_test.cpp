#include "base/unicode.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\f x \x0b", "x"},
      {"\u00a0\u2003слово\u3000", "слово"},  // no-break, em and ideographic spaces
      {"\u200bx\u200b", "\u200bx\u200b"},    // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Unicode, TrimStopsAtInvalidBytes) {
  EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(Unicode, ValidityAndCounting) {
  EXPECT_TRUE(is_valid_utf8("ключ 🔑"));
  EXPECT_EQ(count_chars("ключ 🔑"), 6u);
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));      // overlong NUL
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xd0"));          // cut sequence
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\uFFFDz");
}

}  // namespace
}  // namespace brelk
