#include "base/ascii_caseless.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"

namespace brelk {
namespace {

TEST(AsciiCaselessNeedle, FindsAsLowerCasingTheTextWould) {
  struct Case {
    const char* name;
    std::string text;
    std::string needle;
    bool found;
  } cases[] = {
      {"either case", "Hello WORLD", "world", true},
      {"mixed case", "wOrLd", "world", true},
      {"absent", "Hello", "world", false},
      {"the empty needle", "", "", true},
      {"text shorter than the needle", "wor", "world", false},
      {"one byte", "xyzQ", "q", true},
      {"at the very end of a long text", std::string(1000, 'a') + "NeEdLe", "needle", true},
      {"at the very start", "NEEDLE" + std::string(1000, 'a'), "needle", true},
      {"'[' is not '{' however the case bit is set", "[build] @home", "{build}", false},
      {"nor '@' a '`'", "@home", "`home", false},
      {"brackets as they are", "[build]", "[build]", true},
      {"a capital in the needle never matches", "WORLD world", "World", false},
      {"UTF-8 bytes exactly", "\xd0\x9c\xd0\xb8\xd1\x80", "\xd0\xb8\xd1\x80", true},
      {"a UTF-8 byte is not a letter", "\xd0\x9c", "\xd0\xbc", false},
      {"the Kelvin sign is no 'k'", "\xe2\x84\xaa", "k", false},
      {"a long needle", std::string(70, 'Z') + std::string(50, 'z'), std::string(100, 'z'), true},
      {"a long needle one short", std::string(99, 'Z'), std::string(100, 'z'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiCaselessNeedle(c.needle).found_in(c.text), c.found) << c.name;
  }
}

// Many small texts over an alphabet of letters, their capitals and the bytes
// one case bit away from them, against lower-casing and an ordinary find:
// every position and length of match around the 16-byte steps is tried.
TEST(AsciiCaselessNeedle, AgreesWithLowerCasingOnManyTexts) {
  const std::string alphabet = "abAB[{@`\xd0\x90\xb0 ";
  std::mt19937 random(7);
  auto pick = [&](std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) s += alphabet[random() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = pick(random() % 80);
    std::string needle = ascii_lower(pick(1 + random() % 6));
    if (round % 2 == 0 && !text.empty()) {
      // A needle cut out of the text, so that most rounds have a match.
      const std::size_t from = random() % text.size();
      needle = ascii_lower(text.substr(from, 1 + random() % 20));
    }
    const bool expected = ascii_lower(text).find(needle) != std::string::npos;
    ASSERT_EQ(AsciiCaselessNeedle(needle).found_in(text), expected)
        << "text \"" << text << "\" needle \"" << needle << "\"";
  }
}

}  // namespace
}  // namespace brelk
