/*
 * Parses a compact document, writes it indented and compares the whole text.
 */
#include "base/json_pretty.h"

#include <gtest/gtest.h>

#include "base/json_read.h"

namespace brelk {
namespace {

TEST(JsonPretty, IndentsTwoSpacesAndSortsKeys) {
  // The keys are out of order at both levels, both kinds of empty container occur, and the line
  // break must come out escaped.
  auto v = parse_json(R"({"b":[1,{"y":"\n","x":[]}],"a":{},"c":1.5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_pretty_json_text(*v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": [],\n"
            "      \"y\": \"\\n\"\n"
            "    }\n"
            "  ],\n"
            "  \"c\": 1.5\n"
            "}");
  EXPECT_EQ(to_pretty_json_text(boost::json::value("x")), "\"x\"");
}

}  // namespace
}  // namespace brelk
