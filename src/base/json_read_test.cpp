/*
 * Checks the strict JSON reader along two paths. Whole texts go through parse_json, mostly by way
 * of a helper that reduces the result to its error text or "ok"; typed reads, skips and rewinds
 * drive a JsonReader directly. Tables pair inputs with full messages, so wording, line and column
 * are all fixed and changing any of them in the reader shows up here. Some tests write the parsed
 * value back as text, and so depend on the JSON writer too.
 */
#include "base/json_read.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace brelk {
namespace {

// The error text of parsing `text` as a generic value, or "ok".
std::string outcome(std::string_view text, std::size_t max_depth = kJsonMaxDepth) {
  // Duplicates are refused here, so a repeated key shows up as an error text instead of being
  // merged.
  auto v = parse_json(text, JsonDuplicates::kRefuse, max_depth);
  return v ? "ok" : v.error().message();
}

TEST(JsonRead, StrictSyntaxWithPositions) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "invalid literal at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,\n2,\nx]", "expected value at line 3 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 11"},
      {" {\"a\" : [ 1 , 2 ] } \r\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.in), c.out) << c.in;
}

// The later value replaces the earlier one, so three written members leave two: `a` with 3 instead
// of 1, and `b`.
TEST(JsonRead, DuplicateKeysCanKeepTheLaterValue) {
  auto v = parse_json(R"({"a":1,"b":2,"a":3})", JsonDuplicates::kKeepLast);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json_text(*v), R"({"a":3,"b":2})");
}

TEST(JsonRead, NestingIsLimited) {
  // Gives n opening brackets and then n closing ones, so the nth bracket is also byte n and the
  // failing column equals the depth that was refused.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(outcome(nested(128)), "ok");
  EXPECT_EQ(outcome(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(outcome(nested(127), 127), "ok");
  EXPECT_EQ(outcome(nested(128), 127), "recursion limit exceeded at line 1 column 128");
  // Objects count like arrays, and skipped values count too.
  std::string objects;
  // Each opening takes five bytes, so the 129th brace is byte 128 * 5 + 1 = 641, the column
  // expected below.
  for (int i = 0; i < 129; ++i) objects += R"({"a":)";
  objects += "1" + std::string(129, '}');
  EXPECT_EQ(outcome(objects), "recursion limit exceeded at line 1 column 641");
  std::string deep = nested(129);
  JsonReader r(deep);
  r.skip_value();
  // The bare message carries no position; text() is what adds line and column.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonRead, NumbersKeepIntegersExact) {
  auto read = [](std::string_view text) { return parse_json(text).value(); };
  EXPECT_EQ(read("9223372036854775807").as_int64(), INT64_MAX);
  EXPECT_EQ(read("18446744073709551615").as_uint64(), UINT64_MAX);
  EXPECT_EQ(read("-9223372036854775808").as_int64(), INT64_MIN);
  EXPECT_TRUE(read("-9223372036854775809").is_double());
  // One above the uint64 maximum: too large for either integer type, so it becomes a double and
  // not an error.
  EXPECT_TRUE(read("18446744073709551616").is_double());
  EXPECT_TRUE(read("1.0").is_double());
  EXPECT_TRUE(read("1e2").is_double());
  auto minus_zero = read("-0");
  ASSERT_TRUE(minus_zero.is_double());
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(minus_zero.as_double()));
  // Too small a number rounds to zero and is accepted, while too large a one such as 1e400 is an
  // error. With only zero digits, even a huge exponent leaves zero.
  EXPECT_EQ(read("1e-400").as_double(), 0.0);
  EXPECT_EQ(read("0.000e999999999999").as_double(), 0.0);
  EXPECT_EQ(read("2.5E-3").as_double(), 0.0025);
}

TEST(JsonRead, StringsUnescapeToUtf8) {
  auto v = parse_json(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t\u0000ж")");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The length is given because the text contains a NUL, which would otherwise end it. It counts
  // bytes: 2 for é, 4 for the emoji, 3 for the slash, quote and backslash, 5 for the control
  // escapes, 1 for the NUL and 2 for ж, making 17.
  EXPECT_EQ(std::string(v->as_string()), std::string("é😀/\"\\\b\f\n\r\t\0ж", 17));
}

TEST(JsonRead, EscapesAndBadBytesAreFoundAtEveryPositionOfALongString) {
  struct Case {
    std::string_view written;
    std::string_view read;  // empty: the error's beginning
    std::string_view error = "";
  } cases[] = {{"\\\"", "\""},
               {"\\n", "\n"},
               {"ж", "ж"},
               {"\x7f", "\x7f"},
               {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
               {"\x01", "", "control character"},
               {"\xff", "", "invalid unicode code point"},
               {"\xD0", "", "invalid unicode code point"}};
  for (const auto& c : cases) {
    // The filler is 24 bytes in total, so the tested piece slides from just after the opening
    // quote to just before the closing one, meeting every offset within an eight-byte block on the
    // way.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a');
      const std::string after(24 - at, 'b');
      auto v = parse_json("\"" + before + std::string(c.written) + after + "\"");
      if (c.error.empty()) {
        ASSERT_TRUE(v.ok()) << c.written << " at " << at << ": " << v.error().message();
        EXPECT_EQ(std::string(v->as_string()), before + std::string(c.read) + after)
            << c.written << " at " << at;
      } else {
        ASSERT_FALSE(v.ok()) << c.written << " at " << at;
        // The position in the message moves with `at`, so only the wording is searched for.
        EXPECT_NE(v.error().message().find(c.error), std::string::npos) << v.error().message();
      }
    }
  }
}

// A value of the wrong type is consumed whole before the failure is recorded, so `[1,2]` reports
// column 5; if it breaks off, as `[1,` does, the syntax error is reported instead. 1e9 is refused
// although it is a whole number, because an exponent makes it a double. -1 is an integer outside
// the range and so an "invalid value", but -0 is a double and so an "invalid type".
TEST(JsonRead, TypedReadsNameWhatTheyFoundAndExpected) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"7", "ok"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e9", "invalid type: floating point `1000000000.0`, expected u64 at line 1 column 3"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {R"("1")", "invalid type: string \"1\", expected u64 at line 1 column 3"},
      {R"("a\"b")", "invalid type: string \"a\\\"b\", expected u64 at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"[1,2]", "invalid type: sequence, expected u64 at line 1 column 5"},
      {R"({"a":[]})", "invalid type: map, expected u64 at line 1 column 8"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) {
    JsonReader r(c.in);
    r.read_unsigned(UINT64_MAX, "u64");
    // Runs even after a failed read: errors are sticky, so it cannot replace the first message.
    r.finish();
    EXPECT_EQ(r.ok() ? "ok" : r.error().text(), c.out) << c.in;
  }
  // One past the largest u32, and below one under the smallest i32: the type is right, so the
  // message says "invalid value".
  JsonReader u32("4294967296");
  u32.read_unsigned(UINT32_MAX, "u32");
  EXPECT_EQ(u32.error().message, "invalid value: integer `4294967296`, expected u32");
  JsonReader i32("-2147483649");
  i32.read_signed(INT32_MIN, INT32_MAX, "i32");
  EXPECT_EQ(i32.error().message, "invalid value: integer `-2147483649`, expected i32");
}

TEST(JsonRead, FirstErrorSticks) {
  JsonReader r(R"({"a":x,"b":1})");
  ASSERT_TRUE(r.begin_object("a map"));
  std::string key;
  int members = 0;
  // The bad value of `a` is the sixth byte. After it next_member returns false, so the loop ends
  // with one member counted and `b` is never reached.
  while (r.next_member(key)) {
    ++members;
    r.read_unsigned(UINT64_MAX, "u64");
  }
  r.fail("later failure");
  EXPECT_EQ(members, 1);
  EXPECT_EQ(r.error().text(), "expected value at line 1 column 6");
  EXPECT_EQ(r.error().debug_form(), "Error(\"expected value\", line: 1, column: 6)");
}

TEST(JsonRead, RewindReadsAValueAgain) {
  JsonReader r(R"({"a":[1,{"b":"x"}],"c":2})");
  ASSERT_TRUE(r.begin_object("a map"));
  std::string key;
  ASSERT_TRUE(r.next_member(key));
  // Taken after next_member, so the mark stands at the value of `a` and not at its key.
  auto at = r.mark();
  r.skip_value();
  auto after = r.mark();
  r.rewind(at);
  EXPECT_EQ(to_json_text(r.read_value()), R"([1,{"b":"x"}])");
  // This mark lies just past the array but still inside the outer object, so next_member goes on
  // with `c`.
  r.rewind(after);
  ASSERT_TRUE(r.next_member(key));
  EXPECT_EQ(key, "c");
  EXPECT_EQ(r.read_unsigned(UINT64_MAX, "u64"), 2u);
  EXPECT_FALSE(r.next_member(key));
  r.finish();
  EXPECT_TRUE(r.ok());
}

TEST(JsonRead, ParsedValuesWriteBackIdentically) {
  std::string text =
      R"({"a":[1,-2,1.5,1e20,true,null,"\u001b/ж"],"b":{"c":{}},"d":18446744073709551615})";
  auto v = parse_json(text);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json_text(*v), text);
}

}  // namespace
}  // namespace brelk
