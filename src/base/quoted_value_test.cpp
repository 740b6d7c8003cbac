/*
 * Runs quoted_value through each quote style with values below, exactly at and beyond the
 * character limit.
 */
#include "base/quoted_value.h"
#include "tests/support/repeat.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(QuotedValue, ShortValuesWholeLongOnesByTheirStartAndSize) {
  struct Case {
    std::string value;
    Quote quote;
    std::string shown;
  };
  // Each ж takes two bytes, so this is 200 characters but 400 bytes; one more ё gives 402 bytes,
  // and 1000 x's give 1400.
  const std::string long_start = repeat("ж", kQuotedValueChars);
  const Case cases[] = {
      {"", Quote::kDebug, R"("")"},
      {"a\"b\n", Quote::kDebug, R"("a\"b\n")"},
      {"kind", Quote::kBackticks, "`kind`"},
      {"имя", Quote::kGuillemets, "«имя»"},
      {long_start, Quote::kBackticks, "`" + long_start + "`"},
      {long_start + "ё", Quote::kDebug, "\"" + long_start + "\"… (402 байт)"},
      {long_start + std::string(1000, 'x'), Quote::kGuillemets, "«" + long_start + "»… (1400 байт)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoted_value(c.value, c.quote), c.shown) << c.shown.substr(0, 40);
}

}  // namespace
}  // namespace brelk
