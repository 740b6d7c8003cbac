/*
 * Compares the writer's output byte for byte with expected JSON. Single strings and numbers go
 * straight to the append functions, while nested containers go through one JsonWriter, whose comma
 * state carries over from call to call. Generic values are parsed first and then written in both
 * key orders.
 */
#include "base/json_write.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\nb\tc\"d\\e\x1b/жё", R"("a\nb\tc\"d\\e\u001b/жё")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"😀 \u2028", "\"😀 \u2028\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because b is a hexadecimal digit and would otherwise extend the escape.
  // The trailing 0xd0 opens a two-byte sequence that never completes, so it is replaced as well.
  EXPECT_EQ(json_string("a\xff"
                        "b\xd0"),
            "\"a\uFFFDb\uFFFD\"");
  EXPECT_EQ(json_string("\xc0\x80"), "\"\uFFFD\uFFFD\"");  // overlong NUL
}

// Long strings are scanned eight bytes at a time: every special byte is
// still found wherever it falls in such a run.
TEST(JsonWrite, EscapesAtEveryPositionOfALongString) {
  struct Case {
    std::string_view raw;
    std::string_view written;
  } cases[] = {{"\"", "\\\""},      {"\\", "\\\\"},   {"\n", "\\n"}, {"\x01", "\\u0001"},
               {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"ж", "ж"},    {"\xff", "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    // The 24 filler bytes let the special one fall on every offset within an eight-byte run, and
    // also at the very start and end.
    for (std::size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a');
      const std::string after(24 - at, 'b');
      std::string out;
      append_json_string(out, before + std::string(c.raw) + after);
      EXPECT_EQ(out, "\"" + before + std::string(c.written) + after + "\"") << c.written << " at " << at;
    }
  }
}

TEST(JsonWrite, SeparatesMembersAndElements) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.unsigned_integer(18446744073709551615u);
  w.integer(-5);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.boolean(false);
  w.null();
  w.end_array();
  w.key("b");
  w.number(0.5);
  w.key("c");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-5,{},[],false,null],"b":0.5,"c":"x"})");
}

TEST(JsonWrite, GenericValuesSortKeysByBytesOrKeepTheirOrder) {
  // In byte order B (0x42) precedes a (0x61), and é, whose UTF-8 begins with 0xC3, follows z
  // (0x7A). Sorting also reaches the object inside the array.
  auto v = boost::json::parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"é":0,"Z":-1},"B":1.5,"":null})");
  EXPECT_EQ(to_json_text(v), R"({"":null,"B":1.5,"a":{"Z":-1,"z":[{"x":2,"y":1}],"é":0},"b":1})");
  EXPECT_EQ(to_json_text(v, JsonKeyOrder::kInsertion),
            R"({"b":1,"a":{"z":[{"y":1,"x":2}],"é":0,"Z":-1},"B":1.5,"":null})");
}

TEST(JsonWrite, NonFiniteNumbersHaveNoJsonForm) {
  std::string out;
  append_json_number(out, std::numeric_limits<double>::infinity());
  out += ',';
  append_json_number(out, std::nan(""));
  EXPECT_EQ(out, "null,null");
}

}  // namespace
}  // namespace brelk
