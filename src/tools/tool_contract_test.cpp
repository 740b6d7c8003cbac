/*
 * Feeds literal JSON to the contract parser and the type-text functions and compares exact
 * results. Refusals are compared by their whole message, apart from those that carry the JSON
 * parser's own words. Schemas are compared as serialized text with sorted members, so the order in
 * the input doesn't matter.
 */
#include "tools/tool_contract.h"

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_write.h"

namespace brelk {
namespace {

// The rows follow the order of the checks: block, argv, stdin, type, properties. Some break
// several rules at once to pin that order: {"x-brelk":{"argv":[{}]}} also lacks type and
// properties, but the argv message must win.
TEST(ToolContract, RefusalReasonsComeInCheckOrder) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"[1]", "нет ключа x-brelk"},
      {R"({"type":"object","properties":{}})", "нет ключа x-brelk"},
      {R"({"x-brelk":[]})", "нет ключа x-brelk"},
      {R"({"type":"object","properties":{},"x-brelk":{"argv":[1]}})", "argv: элемент не объект"},
      {R"({"type":"object","properties":{},"x-brelk":{"argv":[{"field":"x","const":"y"}]}})",
       R"(argv: непонятный элемент {"const":"y","field":"x"})"},
      {R"({"x-brelk":{"argv":[{"field":5}]},"type":"string"})",
       R"(argv: непонятный элемент {"field":5})"},
      {R"({"x-brelk":{"argv":[{}]}})", "argv: непонятный элемент {}"},
      {R"({"type":"object","properties":{},"x-brelk":{"stdin":{"mode":"JSON"}}})",
       "stdin: неизвестный mode JSON"},
      {R"({"type":"object","properties":{},"x-brelk":{"stdin":{"mode":"field"}}})",
       "stdin mode=field без field"},
      {R"({"type":["object"],"properties":{},"x-brelk":{}})", "type должен быть object"},
      {R"({"properties":{},"x-brelk":{}})", "type должен быть object"},
      {R"({"type":"object","x-brelk":{}})", "нет properties"},
      {R"({"type":"object","properties":[],"x-brelk":{}})", "нет properties"},
  };
  for (const Case& c : cases) {
    auto r = parse_tool_contract(c.text);
    // Stops before the error is read from a result that has none, and names the row that failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.reason) << c.text;
  }
}

TEST(ToolContract, NotJsonCarriesTheParserText) {
  // The inputs are a UTF-8 byte order mark before the object, extra text after a complete value,
  // and an object that is never closed.
  for (std::string text : {std::string("\xEF\xBB\xBF{}"), std::string("{} x"), std::string("{")}) {
    auto r = parse_tool_contract(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("не JSON: ")) << r.error().message();
    // Checks that some parser text follows the prefix without fixing its wording.
    EXPECT_GT(r.error().message().size(), std::string("не JSON: ").size());
  }
}

TEST(ToolContract, ARepeatedMemberKeepsItsLastValue) {
  // Keeping the first value instead would leave type as "string" and the whole contract would be
  // refused. The repeat inside p shows that the rule also holds for nested objects.
  auto r = parse_tool_contract(R"({"type":"string","type":"object","description":"a","description":"b",
      "properties":{"p":{"type":"integer","type":"string"}},"x-brelk":{"argv":[{"field":"p"}]}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(to_json_text(r->schema),
            R"({"description":"b","properties":{"p":{"type":"string"}},"type":"object"})");
}

TEST(ToolContract, ReadsItemsAndModes) {
  // Several members have the wrong type or don't belong to their item: a numeric when_field, a
  // when_field on a constant, and a numeric flag beside a valid field.
  auto r = parse_tool_contract(R"({
    "type": "object", "description": "d", "required": ["path"],
    "properties": {"path": {"type": "string"}},
    "x-brelk": {
      "argv": [{"field": "path"}, {"flag": "-v", "when_field": "verbose"},
               {"flag": "--n", "field": "n", "when_field": 3}, {"const": "go", "when_field": "x"},
               {"field": "f", "flag": 7}],
      "stdin": {"mode": "json", "fields": ["a", 1, "b"]}
    }})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  using K = ArgvItem::Kind;
  // The numeric when_field is dropped, the constant ignores its own, and the last element becomes
  // a plain field item because its flag doesn't count.
  std::vector<ArgvItem> expected = {
      {K::kField, "path", std::nullopt, std::nullopt},
      {K::kFlag, "-v", std::nullopt, "verbose"},
      {K::kFlag, "--n", "n", std::nullopt},
      {K::kConst, "go", std::nullopt, std::nullopt},
      {K::kField, "f", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(r->argv, expected);
  EXPECT_EQ(r->stdin_mode, (StdinMode{StdinMode::Kind::kJson, {"a", "b"}, ""}));
  EXPECT_EQ(
      to_json_text(r->schema),
      R"({"description":"d","properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})");

  // Neither part is refused: a string argv is ignored, and stdin with fields but no mode still
  // means no input.
  auto minimal = parse_tool_contract(
      R"({"type":"object","properties":{},"x-brelk":{"argv":"x","stdin":{"fields":["a"]}}})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->argv.empty());
  EXPECT_EQ(minimal->stdin_mode.kind, StdinMode::Kind::kNone);

  auto field = parse_tool_contract(
      R"({"type":"object","properties":{},"x-brelk":{"stdin":{"mode":"field","field":"body"}}})");
  ASSERT_TRUE(field.ok());
  EXPECT_EQ(field->stdin_mode, (StdinMode{StdinMode::Kind::kField, {}, "body"}));
}

// A type of 5 keeps the default "any", while [1] is a list with no usable names and gives an empty
// text. With ["array","null"] the joined text is no longer exactly "array", so items is not looked
// at.
TEST(ToolContract, TypeTexts) {
  struct Case {
    const char* schema;
    const char* text;
  } cases[] = {
      {R"({"type":"string"})", "string"},
      {R"({"type":["string","null"]})", "string|null"},
      {R"({"type":["string",3,"null"]})", "string|null"},
      {R"({"type":[1]})", ""},
      {R"({"type":"array","items":{"type":"integer"}})", "array<integer>"},
      {R"({"type":"array"})", "array"},
      {R"({"type":"array","items":{}})", "array<any>"},
      {R"({"type":"array","items":{"type":"array","items":{"type":"object"}}})", "array<array<object>>"},
      {R"({"type":["array","null"],"items":{"type":"string"}})", "array|null"},
      {R"({"type":5})", "any"},
      {R"({"description":"x"})", "any"},
      {"5", "any"},
  };
  // The last row is a bare number, which shows that a property schema needn't be an object.
  for (const Case& c : cases) EXPECT_EQ(schema_type_text(*parse_json(c.schema)), c.text) << c.schema;
}

TEST(ToolContract, WalkListsFieldsInByteOrder) {
  auto schema = parse_json(
      R"({"properties":{"b":{"type":"string"},"a":{"type":"array","items":{"type":"string"}},"B":{}}})");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Byte order puts "B" (0x42) before "a" (0x61), unlike an alphabetical order that ignores case.
  // B has an empty schema and so reads as "any".
  EXPECT_EQ(walk_tool_schema(schema->get_object()),
            (Pairs{{"B", "any"}, {"a", "array<string>"}, {"b", "string"}}));
  // A properties member that isn't an object gives an empty list, not a failure.
  EXPECT_TRUE(walk_tool_schema(parse_json(R"({"properties":5})")->get_object()).empty());
}

}  // namespace
}  // namespace brelk
