/*
 * Checks the hash against fixed reference values, then checks that feeding the same bytes in
 * pieces gives the same result as feeding them at once.
 */
#include "base/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace brelk {
namespace {

std::uint64_t hash_of(std::string_view bytes) {
  SipHash13 h;
  h.update(bytes);
  return h.finish();
}

std::string alphabet(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Reference values from an independent SipHash-1-3 under the zero key.
TEST(SipHash13, MatchesReferenceValues) {
  // Lengths 7, 8, 9, 16 and 17 lie around the word boundaries, where input moves between whole
  // words and the remainder. References written as negative numbers convert modulo 2^64 to the
  // unsigned hash. The last input holds a NUL, hence its explicit length, and a byte above 0x7F.
  struct Case {
    std::string input;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {alphabet(1), 4644417185603328019ull},
      {alphabet(3), static_cast<std::uint64_t>(-4594863902769663758ll)},
      {alphabet(7), 7904145750247929094ull},
      {alphabet(8), 4574395652268504554ull},
      {alphabet(9), static_cast<std::uint64_t>(-532774252720507163ll)},
      {alphabet(16), static_cast<std::uint64_t>(-7712962755478248686ll)},
      {alphabet(17), 7044894726457044172ull},
      {alphabet(100), static_cast<std::uint64_t>(-5212554319579765899ll)},
      {std::string("abcdefgh\0\xff", 10), 4391936205073459662ull},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_of(c.input), c.expected) << c.input.size();
}

TEST(SipHash13, SplittingTheInputDoesNotChangeTheValue) {
  std::string input = alphabet(61);
  std::uint64_t whole = hash_of(input);
  for (std::size_t a = 0; a <= input.size(); a += 3) {
    // Starting b at a makes the middle piece empty at first, so empty updates are covered too.
    for (std::size_t b = a; b <= input.size(); b += 5) {
      SipHash13 h;
      h.update(std::string_view(input).substr(0, a));
      h.update(std::string_view(input).substr(a, b - a));
      h.update(std::string_view(input).substr(b));
      ASSERT_EQ(h.finish(), whole) << a << " " << b;
    }
  }
}

}  // namespace
}  // namespace brelk
