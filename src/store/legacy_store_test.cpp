/*
 * Holds the snapshot parser to its results and to the wording of its errors. Refused documents run
 * through a table and error_of, which reduces a parse to its error text; accepted ones are parsed
 * and their maps inspected. Both the object form and the array form are covered, as are repeated
 * keys, missing members and the nesting limit.
 */
#include "store/legacy_store.h"

#include <gtest/gtest.h>

#include "base/json_write.h"

namespace brelk {
namespace {

// The four required members and nothing else; tests append text to it to try what may follow a
// complete store.
const std::string kEmptyMaps = R"({"sessions":{},"events":{},"messages":{},"commands":{}})";

// Gives the error text with its position, or an empty string when the document was accepted.
std::string error_of(const std::string& text) {
  auto parsed = parse_legacy_store(text);
  if (auto* e = std::get_if<JsonError>(&parsed)) return e->text();
  return "";
}

TEST(LegacyStore, FourEmptyMapsGiveAnEmptyStore) {
  // White space after the store is allowed, unlike the other trailing text refused further down.
  auto parsed = parse_legacy_store(kEmptyMaps + "\n  ");
  ASSERT_TRUE(std::holds_alternative<Store>(parsed));
  EXPECT_EQ(std::get<Store>(parsed), Store{});
}

TEST(LegacyStore, EmptyObjectDebugForm) {
  auto parsed = parse_legacy_store("{}");
  ASSERT_TRUE(std::holds_alternative<JsonError>(parsed));
  // A missing member is noticed when the object closes, so the position is that of the closing
  // brace.
  EXPECT_EQ(std::get<JsonError>(parsed).debug_form(),
            "Error(\"missing field `sessions`\", line: 1, column: 2)");
}

TEST(LegacyStore, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Both fragments lack their closing brace, so that a case can go on from there: `msg` is given a
  // null `attachment_ids`, and `att` is closed without a `sha256`.
  const std::string msg = R"({"id":"m","command_id":"c","text":"t","state":"applied")";
  const std::string att = R"({"attachment_id":"a","command_id":"c","filename":"f","name":"n",)"
                          R"("part":{"kind":"file","path":"p","mime":"x/y","bytes":1})";
  // Being optional covers absence, not null: `"attachments":null` is refused. Messages given as
  // arrays report their length as the store does. Three values give 4, because the fourth,
  // `attachment_ids`, may be missing but the fifth, `state`, may not. Five values give 5, because
  // the array form needs `run_id` although the object form can do without it. A byte order mark is
  // not skipped, so it fails at column 1.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct Store at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"sessions":{}})", "missing field `events` at line 1 column 15"},
      {R"({"sessions":{},"events":{},"messages":{}})", "missing field `commands` at line 1 column 41"},
      {R"({"sessions":{},"events":{},"messages":{},"messages":{},"commands":{}})",
       "duplicate field `messages` at line 1 column 52"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"attachments":null})",
       "invalid type: null, expected a map at line 1 column 73"},
      {R"({"sessions":{},"events":{},"messages":{"s":[)" + msg +
           R"(,"attachment_ids":null}]},"commands":{}})",
       "invalid type: null, expected a sequence"},
      {R"({"sessions":{},"events":{},"messages":{"s":[{"id":"m"}]},"commands":{}})",
       "missing field `command_id`"},
      {R"({"sessions":{},"events":{},"messages":{"s":[5]},"commands":{}})",
       "invalid type: integer `5`, expected struct Message"},
      {R"({"sessions":{},"events":{},"messages":{"s":[["m","c","t",[],"applied"]]},"commands":{}})",
       "invalid length 5, expected struct Message with 6 elements"},
      {R"({"sessions":{},"events":{},"messages":{"s":[["m","c","t"]]},"commands":{}})",
       "invalid length 4, expected struct Message with 6 elements"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"attachments":{"s":{"a":)" + att +
           "}}}}",
       "missing field `sha256`"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"attachments":{"s":{"a":{"attachment_id":"a","command_id":"c","filename":"f","name":"n","part":{"kind":"file","path":"p","bytes":1},"sha256":"h"}}}})",
       "missing field `mime`"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"reviews":{"s":-3}})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"reviews":{"s":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"reviews":{"s":"7"}})",
       "invalid type: string \"7\", expected u64"},
      {R"({"sessions":{},"events":{},"messages":{},"commands":{},"surface_tools":{"s":{}}})",
       "invalid type: map, expected a sequence"},
      {R"({"sessions":{"s":{"id":"s","surface":"w"}},"events":{},"messages":{},"commands":{}})",
       "missing field `state`"},
      {R"({"sessions":{},"events":{"s":[{"seq":1,"type":"t"}]},"messages":{},"commands":{}})",
       "missing field `session_id`"},
      {"[{},{}]", "invalid length 2, expected struct Store with 9 elements at line 1 column 7"},
      {"[{},{},{}]", "invalid length 4, expected struct Store with 9 elements"},
      {"[{},{},{},{},{},{},{},{},{},{}]", "trailing characters"},
      {kEmptyMaps + " {}", "trailing characters"},
      {kEmptyMaps + ",", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.text);
    // Matches a part of the text, so cases that give no line and column leave the position open.
    EXPECT_NE(got.find(c.error), std::string::npos) << c.text << "\n  got: " << got;
    EXPECT_FALSE(got.empty()) << c.text;
  }
}

TEST(LegacyStore, ReadsEveryMap) {
  // Puts the tolerated oddities into one document: an unknown member, a session key given twice, a
  // key repeated inside a command, and messages as an object with an extra member and as an array
  // of six values.
  const std::string text = R"({
    "unknown": [1, {"x": null}],
    "sessions": {"k": {"id": "s1", "surface": "web", "state": "running", "run_id": "r", "title": "T"},
                 "k": {"id": "s2", "surface": "web", "state": "idle"}},
    "events": {"s2": [{"seq": 2, "session_id": "s2", "run_id": null, "type": "run.started"},
                      {"seq": 3, "session_id": "s2", "type": "notice", "text": "hi"}]},
    "messages": {"s2": [{"id": "m1", "command_id": "c1", "text": "hello", "state": "applied",
                         "attachment_ids": ["a1"], "other": {}},
                        ["m2", "c2", "again", [], "accepted", "r"]]},
    "attachments": {"s2": {"whatever": {"attachment_id": "a1", "command_id": "u1", "filename": "f.png",
        "name": "f", "part": {"kind": "image", "path": "p", "mime": "image/png", "bytes": 3, "width": 2},
        "sha256": "h"}}},
    "commands": {"c1": {"b": 1, "a": [1.5, -2, 18446744073709551615], "b": 2}},
    "surface_tools": {"s2": [{"name": "t"}]},
    "tool_results": {"s2/r/c": {"text": "out", "exit": 0}},
    "tool_requests": {"s2/r/c": {"status": "pending"}},
    "reviews": {"s2": 7}
  })";
  auto parsed = parse_legacy_store(text);
  ASSERT_TRUE(std::holds_alternative<Store>(parsed)) << std::get<JsonError>(parsed).text();
  const Store& s = std::get<Store>(parsed);
  ASSERT_EQ(s.sessions.size(), 1u);
  EXPECT_EQ(s.sessions.at("k").id, "s2");  // the later entry of a repeated key
  ASSERT_EQ(s.events.at("s2").size(), 2u);
  // `seq`, `session_id` and `type` are not repeated in `fields`; it holds the remaining members of
  // the event, here `text`.
  EXPECT_EQ(to_json_text(s.events.at("s2")[1].fields), R"({"text":"hi"})");
  ASSERT_EQ(s.messages.at("s2").size(), 2u);
  EXPECT_EQ(s.messages.at("s2")[0].attachment_ids, std::vector<std::string>{"a1"});
  // The first message leaves out `run_id` and gets none; the second has it as its sixth array
  // value.
  EXPECT_FALSE(s.messages.at("s2")[0].run_id);
  EXPECT_EQ(s.messages.at("s2")[1].run_id, "r");
  // The map key "whatever" differs from the attachment's own id "a1", and the entry is still found
  // under the key.
  EXPECT_EQ(s.attachments.at("s2").at("whatever").part.width, 2u);
  // The later `b` wins, the keys come out in byte order, and the largest unsigned 64-bit integer
  // keeps all its digits instead of becoming a floating-point number.
  EXPECT_EQ(to_json_text(s.commands.at("c1")), R"({"a":[1.5,-2,18446744073709551615],"b":2})");
  EXPECT_EQ(s.surface_tools.at("s2").size(), 1u);
  EXPECT_EQ(s.reviews.at("s2"), 7);
  EXPECT_EQ(s.tool_requests.size(), 1u);
  EXPECT_EQ(s.tool_results.size(), 1u);
}

TEST(LegacyStore, ArrayFormReadsLikeTheObjectForm) {
  auto parsed = parse_legacy_store(
      R"([{"s":{"id":"s","surface":"w","state":"idle"}},{},{},{},{"c":1},{},{},{},{}])");
  ASSERT_TRUE(std::holds_alternative<Store>(parsed)) << std::get<JsonError>(parsed).text();
  EXPECT_EQ(std::get<Store>(parsed).sessions.size(), 1u);
  EXPECT_EQ(std::get<Store>(parsed).commands.size(), 1u);
  // A short array fills the defaulted maps once the required ones are there.
  EXPECT_TRUE(std::holds_alternative<Store>(parse_legacy_store("[{},{},{},{},{}]")));
}

TEST(LegacyStore, NestingLimitIs127Levels) {
  // Builds a valid store whose deepest point lies at `levels`. The argument must be at least 2,
  // since a negative repeat count would convert to a huge unsigned one.
  auto nested = [](int levels) {
    // The store object and its `commands` map are two levels; the payload the rest.
    std::string inner = std::string(levels - 2, '[') + std::string(levels - 2, ']');
    return R"({"sessions":{},"events":{},"messages":{},"commands":{"c":)" + inner + "}}";
  };
  // 127 means two objects around 125 arrays and is accepted; one more array goes over the limit.
  EXPECT_TRUE(std::holds_alternative<Store>(parse_legacy_store(nested(127))));
  EXPECT_NE(error_of(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace brelk
