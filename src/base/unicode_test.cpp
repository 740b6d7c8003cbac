#include "base/unicode.h"

#include <string>
#include <vector>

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

TEST(Unicode, TrimStopsAtInvalidBytes) { EXPECT_EQ(trim(" \xff "), "\xff"); }

TEST(Unicode, ValidityAndCounting) {
  EXPECT_TRUE(is_valid_utf8("ключ 🔑"));
  EXPECT_EQ(count_chars("ключ 🔑"), 6u);
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));      // overlong NUL
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xd0"));          // cut sequence
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\uFFFDz");
}

TEST(Unicode, ValidityIsJudgedAtEveryOffsetOfLongAsciiRuns) {
  for (std::size_t offset = 0; offset < 20; ++offset) {
    const std::string ascii(offset, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii + "я" + std::string(9, 'b'))) << offset;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xff" + std::string(9, 'b'))) << offset;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xd0")) << offset;
    EXPECT_FALSE(is_valid_utf8(ascii + "\xd0" + std::string(9, 'b'))) << offset;
  }
}

// Every lead byte with every second byte, each followed by tails that are
// continuation bytes, that are not, or that are cut short.
TEST(Unicode, SequenceLengthAgreesWithTheDecoder) {
  const std::string tails[] = {"", "\x80", "\xbf", "\x80\x80", "\xbf\xbf", "\x80z", "z\x80"};
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (const auto& tail : tails) {
        std::string text{static_cast<char>(lead), static_cast<char>(second)};
        text += tail;
        for (std::size_t cut = 1; cut <= text.size(); ++cut) {
          const std::string_view part = std::string_view(text).substr(0, cut);
          std::size_t pos = 0;
          const std::size_t expected = decode_utf8(part, pos) ? pos : 0;
          ASSERT_EQ(utf8_sequence_length(part), expected) << lead << " " << second << " " << tail.size();
        }
      }
    }
  }
  EXPECT_EQ(utf8_sequence_length(""), 0u);
}

TEST(Unicode, ReplacementIsOnePerMaximalInvalidSubpart) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\xE2\x82x", "\uFFFDx"},                          // cut 3-byte sequence
      {"\xF0\x9F\x98", "\uFFFD"},                        // cut 4-byte sequence at the end
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate: the lead alone
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},                      // lone continuation bytes
      {"a\xF0\x9F\x98\x80"
       "b\xF0\x9F",
       "a\U0001F600b\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
}

TEST(Unicode, LetterDigitAndControlClasses) {
  // The code points for which `pred` does not hold.
  auto all = [](auto pred, std::u32string chars) {
    std::vector<unsigned> failed;
    for (char32_t c : chars) {
      if (!pred(c)) failed.push_back(static_cast<unsigned>(c));
    }
    return failed;
  };
  const std::vector<unsigned> none;
  auto not_ = [](auto pred) { return [pred](char32_t c) { return !pred(c); }; };
  EXPECT_EQ(all(is_alphabetic, U"aZжЁ中ª"), none);
  EXPECT_EQ(all(not_(is_alphabetic), U"1-_ ./😀"), none);
  EXPECT_EQ(all(is_numeric, U"0٣Ⅻ½²"), none);
  EXPECT_EQ(all(not_(is_numeric), U"a-."), none);
  EXPECT_EQ(all(is_control, std::u32string(U"\t\n\x1f\x7f\x85\x9f") + U'\0'), none);
  EXPECT_EQ(all(not_(is_control), U" ~\xa0ж"), none);
}

TEST(Unicode, LowerCasingIsFullAndContextual) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ТИКЕТ Defect", "тикет defect"},
      {"ЁЖ", "ёж"},
      {"ΟΔΟΣ ΣΑ", "οδος σα"},  // final sigma at a word's end only
      {"İ", "i\xcc\x87"},      // one character becomes two
      {"a\xff", "a\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.want) << c.in;
  std::string long_text(10000, 'Z');
  EXPECT_EQ(to_lower(long_text), std::string(10000, 'z'));
}

TEST(Unicode, LowerCaseMapCutsTheOriginalAtThePlaceFound) {
  struct Case {
    std::string text, needle, original;
  } cases[] = {
      {"Привет, МИР!", "мир", "МИР"},
      {"xİSTANBUL y", "i\xcc\x87stanbul", "İSTANBUL"},  // 2 bytes became 3
      {"xİSTANBUL y", "stan", "STAN"},
      {"xİSTANBUL y", "\xcc\x87s", "İS"},  // a cut inside a piece takes it whole
      {"1\u212a2", "1k2", "1\u212a2"},     // the Kelvin sign: 3 bytes became 1
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"abc", "c", "c"},
  };
  for (const auto& c : cases) {
    LowerCaseMap map(c.text);
    EXPECT_EQ(map.lowered(), to_lower(c.text));
    auto at = map.lowered().find(c.needle);
    ASSERT_NE(at, std::string::npos) << c.text;
    auto begin = map.source_begin(at);
    auto end = map.source_end(at + c.needle.size());
    ASSERT_LE(begin, end);
    ASSERT_LE(end, c.text.size());
    EXPECT_EQ(c.text.substr(begin, end - begin), c.original) << c.text;
  }
  LowerCaseMap empty("");
  EXPECT_EQ(empty.lowered(), "");
  EXPECT_EQ(empty.source_begin(0), 0u);
  EXPECT_EQ(empty.source_end(0), 0u);
}

TEST(Unicode, QuickLowerCasingAgreesWithTheCaseMapOnEveryCharacter) {
  // Every scalar value but the two the quick way leaves to the case map,
  // each alone and between letters.
  std::string text;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x130 || c == 0x3A3) continue;
    append_utf8(text, c);
    text += "a";
    append_utf8(text, c);
    text += " ";
  }
  EXPECT_TRUE(to_lower(text) == LowerCaseMap(text).lowered());
}

TEST(Unicode, SplitWhiteSpaceKeepsInvalidBytesInTheirWord) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_white_space("  a\u00a0б\tc \n"), (V{"a", "б", "c"}));
  EXPECT_EQ(split_white_space("x\xffy z"), (V{"x\xffy", "z"}));
  EXPECT_EQ(split_white_space(" \u3000 "), V{});
}

}  // namespace
}  // namespace brelk
