/*
 * Checks the filter from both sides: the first test puts maintenance calls in the messages and
 * leaves no records after the anchor, the second puts them in the records after it. Small builders
 * make the JSON messages and records, and each test compares the whole resulting array, so a
 * wrongly kept, dropped or reordered message fails it.
 */
#include "model/context_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

namespace json = boost::json;

const std::string kPath = "/s/s1.out/LIVE_CONTEXT.json";

json::value call_json(std::string_view id, std::string_view name, std::string_view args) {
  return json::object{{"id", id},
                      {"type", "function"},
                      {"function", json::object{{"name", name}, {"arguments", args}}}};
}

json::value tool_msg(std::string_view id, std::string_view content) {
  return json::object{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// Both keys are written even for a null content, so passing nullptr gives "content": null and not
// a missing key.
json::value assistant(json::value content, json::array calls) {
  return json::object{{"role", "assistant"}, {"content", content}, {"tool_calls", calls}};
}

// The path goes into the JSON text unescaped, so a quote or backslash in it would break the
// arguments.
std::string read_args(std::string_view path) { return "{\"args\":[\"" + std::string(path) + "\"]}"; }

Rec prompt_rec() { return Rec::System{.ts = 1, .text = "prompt"}; }

Result<json::array> filter(json::array messages, std::size_t anchor, const std::vector<Rec>& records) {
  return filter_context_maintenance_calls(std::move(messages), kPath, anchor, records, Config{});
}

TEST(ContextFilter, MaintenanceCallsLeaveTheMessages) {
  json::value prompt = json::object{{"role", "system"}, {"content", "prompt"}};
  json::value task = json::object{{"role", "user"}, {"content", "task"}};
  // The k2 message shows that empty content alone does not remove a message: its call is kept, so
  // the content is never looked at.
  json::array messages{
      prompt,
      task,
      // Only a commit, no text: the message goes with its result.
      assistant(nullptr, {call_json("k1", "ctx", R"({"action":"commit"})")}),
      tool_msg("k1", "draft"),
      // Text and two calls: the read of the document goes, the rest stays.
      assistant("looking", {call_json("r1", "read", read_args(kPath)),
                            call_json("r2", "read", read_args("/s/other.txt"))}),
      tool_msg("r1", "{...}"),
      tool_msg("r2", "other"),
      // Unparsable arguments are never maintenance.
      assistant("", {call_json("k2", "ctx", "{")}),
      tool_msg("k2", "x"),
  };
  // With one record and anchor 1 the tail is empty, so the output can come only from the messages.
  std::vector<Rec> records{prompt_rec()};
  auto out = filter(messages, 1, records);
  ASSERT_TRUE(out.ok()) << out.error().message();
  json::array expected{
      prompt,
      task,
      assistant("looking", {call_json("r2", "read", read_args("/s/other.txt"))}),
      tool_msg("r2", "other"),
      assistant("", {call_json("k2", "ctx", "{")}),
      tool_msg("k2", "x"),
  };
  EXPECT_EQ(*out, expected);

  // Without maintenance calls the messages pass unchanged.
  json::array plain{prompt, task};
  auto same = filter(plain, 1, records);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, plain);
}

TEST(ContextFilter, MaintenanceCallsAfterTheAnchorLeaveTheTail) {
  // Indexes 0 to 3 lie before the anchor and 4 to 8 after it. The e1 path has an extra "./" to
  // show that another spelling of the document's path is still recognised.
  std::vector<Rec> records{
      prompt_rec(),
      Rec::User{.ts = 1, .text = "task", .source = "cli"},
      Rec::Assistant{.ts = 1, .tool_calls = {{"e0", "edit", read_args(kPath)}}},
      Rec::ToolResult{.ts = 1, .call_id = "e0", .tool = "edit", .body = {"ok"}},
      // the anchor
      Rec::Assistant{.ts = 2,
                     .text = "now",
                     .tool_calls = {{"e1", "edit", read_args("/s/s1.out/./LIVE_CONTEXT.json")},
                                    {"x1", "run", "{}"}}},
      Rec::ToolResult{.ts = 2, .call_id = "e1", .tool = "edit", .body = {"ok"}},
      Rec::ToolResult{.ts = 2, .call_id = "x1", .tool = "run", .body = {"ran"}},
      Rec::Assistant{.ts = 2, .tool_calls = {{"k1", "ctx", "{}"}}},
      Rec::ToolResult{.ts = 2, .call_id = "k1", .tool = "ctx", .body = {"draft"}},
  };
  // The e0 arguments are "{}" here, unlike in its record, so this message names no document and
  // the filter over the messages leaves it in.
  json::array committed = json::parse(R"([
    {"role":"system","content":"prompt"},
    {"role":"user","content":"task"},
    {"role":"assistant","content":null,"tool_calls":[{"id":"e0","type":"function",
      "function":{"name":"edit","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"e0","content":"ok"}
  ])")
                              .as_array();
  // From index 4 on, the first assistant record loses e1 but keeps its text and x1, and the e1
  // result goes. The x1 result stays. The last assistant record has only k1 and no text, so it
  // disappears together with its result, which leaves two messages to append.
  auto out = filter(committed, 4, records);
  ASSERT_TRUE(out.ok()) << out.error().message();
  json::array expected = committed;  // before the anchor nothing is touched
  expected.push_back(assistant("now", {call_json("x1", "run", "{}")}));
  expected.push_back(tool_msg("x1", "ran"));
  EXPECT_EQ(*out, expected);
}

}  // namespace
}  // namespace brelk
