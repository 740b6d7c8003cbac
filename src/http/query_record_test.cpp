/*
 * Checks the reading of query records and numbers on requests built in memory, with no server
 * running.
 */
#include "http/query_record.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// The rest of the request stays empty.
HttpRequest get(std::string target) { return HttpRequest{"GET", std::move(target), {}, ""}; }

TEST(QueryRecordTest, DeclaredKeysAreReadAndOthersIgnored) {
  // "%2F" decodes to a slash and "+" to a space. `other` comes twice and is not refused, as it is
  // not declared.
  auto q = read_query(get("/x?path=a%2Fb+c&other=1&other=2"), {{"path", true}});
  ASSERT_FALSE(q.refusal);
  ASSERT_NE(q.get("path"), nullptr);
  EXPECT_EQ(*q.get("path"), "a/b c");
  EXPECT_EQ(q.get("other"), nullptr);
}

TEST(QueryRecordTest, RefusesWhatDoesNotFitTheRecord) {
  const char* cases[] = {
      "/x",                // required key missing
      "/x?limit=1",        // required key missing among others
      "/x?path=a&path=b",  // declared key given twice
      "/x?path=%00",       // NUL
      "/x?path=%FF",       // not UTF-8
  };
  for (const char* target : cases) {
    // `limit` is declared but optional, so "/x?limit=1" is refused for the missing `path` alone.
    auto q = read_query(get(target), {{"path", true}, {"limit", false}});
    ASSERT_TRUE(q.refusal) << target;
    EXPECT_EQ(q.refusal->status, 400u) << target;
  }
}

TEST(QueryRecordTest, OptionalKeyMayBeAbsent) {
  auto q = read_query(get("/x?q=abc"), {{"q", true}, {"limit", false}});
  ASSERT_FALSE(q.refusal);
  EXPECT_EQ(q.get("limit"), nullptr);
}

TEST(QueryRecordTest, UnsignedNumbers) {
  // 18446744073709551615 is 2^64 - 1, the largest value that fits; the next one overflows. A lone
  // "+" is empty once its sign is dropped.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query_unsigned(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace brelk
