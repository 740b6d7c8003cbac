/*
 * Pins both decimal layouts with tables of inputs and exact texts, many of them at the points
 * where the layout changes. The first table also parses each text back and expects the same
 * double.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(FloatFormat, JsonFormIsShortestAndStaysAFloat) {
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.5e300, "1.5e300"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_shortest_float(out, c.in);
    EXPECT_EQ(out, c.out);
    // 0.1 + 0.2 needs all seventeen digits to come back equal. The sign of -0.0 is covered by the
    // text comparison alone, because -0.0 equals 0.0.
    double back = 0;
    std::from_chars(out.data(), out.data() + out.size(), back);
    EXPECT_EQ(back, c.in) << out;
  }
}

TEST(FloatFormat, DisplayFormIsPositional) {
  // 2^64 shows that the shortest digits are padded with zeros instead of printing the exact
  // integer.
  struct Case {
    double in;
    std::string out;
  } cases[] = {
      {1.5, "1.5"},        {1e9, "1000000000.0"}, {18446744073709551616.0, "18446744073709552000.0"},
      {1e-7, "0.0000001"}, {-0.0, "-0.0"},        {0.0, "0.0"},
      {-12.5, "-12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_float(c.in), c.out);
}

}  // namespace
}  // namespace brelk
