/*
 * Runs tables of small JSON conversations through validate_chat_messages and compares the error
 * text. Several cases break two rules at once, which pins down the order in which the checker
 * tests them. The tables hold raw char pointers, so composed messages live in named strings or in
 * temporaries that last as long as the run_table call.
 */
#include "model/chat_validation.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

namespace brelk {
namespace {

struct ValidationCase {
  const char* name;
  const char* messages;  // a JSON array
  bool allow_system;
  const char* error;  // "" for a valid list
};

// A call object with the given id and arguments text (JSON-escaped already).
std::string call(const std::string& id, const std::string& arguments = R"({})") {
  // For example, call("x", "42") yields
  // {"id":"x","type":"function","function":{"name":"run","arguments":"42"}}.
  return R"({"id":")" + id + R"(","type":"function","function":{"name":"run","arguments":")" +
         arguments + R"("}})";
}

void run_table(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    // Held by value, since the parsed JSON is a temporary that ends with this statement.
    const auto messages = boost::json::parse(c.messages).as_array();
    const Status status = validate_chat_messages(messages, c.allow_system);
    if (std::string(c.error).empty()) {
      // The streamed part is evaluated only on failure, so error() is not called on an ok status.
      EXPECT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    } else {
      // Leaves run_table at the first case that passes unexpectedly: the rest of that table is not
      // run, and error() is not reached on an ok status.
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

// Initialized in order of definition: the assistant messages below are built from the call
// strings, so those must stay above them.
const std::string kCallA = call("a");
const std::string kCallB = call("b");
const std::string kAssistantAB = R"({"role":"assistant","content":null,"tool_calls":[)" + kCallA + "," +
                                 kCallB + "]}";
const std::string kAssistantA = R"({"role":"assistant","content":"","tool_calls":[)" + kCallA + "]}";
const std::string kToolA = R"({"role":"tool","tool_call_id":"a","content":"ok"})";
const std::string kToolB = R"({"role":"tool","tool_call_id":"b","content":"ok"})";
const std::string kUser = R"({"role":"user","content":"hi"})";

std::string list(std::initializer_list<std::string> items) {
  std::string out = "[";
  // The size is 1 while only the bracket is there, so the first item gets no comma: items x and y
  // give "[x", then "[x,y", then "[x,y]".
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

TEST(ValidateChatMessagesTest, ValidConversations) {
  // Results arrive as b, then a; the final user message is accepted only because both calls have
  // been answered.
  const std::string results_any_order = list({kUser, kAssistantAB, kToolB, kToolA, kUser});
  const std::string args_array = list(
      {R"({"role":"assistant","tool_calls":[)" + call("x", "[1,2]") + "]}",
       R"({"role":"tool","tool_call_id":"x","content":""})"});
  // A bare number is valid JSON, and an empty content array has no part that could fail.
  const std::string args_number = list({R"({"role":"assistant","tool_calls":[)" + call("x", "42") + "]}",
                                        R"({"role":"tool","tool_call_id":"x","content":[]})"});
  // The line break inside the raw string is plain JSON whitespace. The url only has to be a
  // string, so data:x will do.
  const std::string parts = list({R"({"role":"user","content":[{"type":"text","text":""},
      {"type":"image_url","image_url":{"url":"data:x"}},{"type":"input_audio","input_audio":{}}]})"});
  const std::vector<ValidationCase> cases = {
      {"empty list", "[]", false, ""},
      {"results in any order", results_any_order.c_str(), false, ""},
      {"system allowed", R"([{"role":"system","content":"s"}])", true, ""},
      {"assistant without content", R"([{"role":"assistant"}])", false, ""},
      {"assistant with empty calls", R"([{"role":"assistant","content":"x","tool_calls":[]}])", false,
       ""},
      {"arguments array", args_array.c_str(), false, ""},
      {"arguments number, empty content array", args_number.c_str(), false, ""},
      {"every part kind", parts.c_str(), false, ""},
      {"other members ignored", R"([{"role":"user","content":"x","name":7,"reasoning":{}}])", false, ""},
  };
  run_table(cases);
}

// One table per rule text.
TEST(ValidateChatMessagesTest, RoleMustBeAString) {
  run_table({
      {"not an object", R"(["hi"])", true, "message role must be a string"},
      {"no role", R"([{"content":"x"}])", true, "message role must be a string"},
      {"numeric role", R"([{"role":1,"content":"x"}])", true, "message role must be a string"},
  });
}

TEST(ValidateChatMessagesTest, ToolCallsLackContiguousResults) {
  const std::string then_user = list({kAssistantA, kUser});
  // Breaks two rules: the role is unsupported and a result is pending. The pending check comes
  // first.
  const std::string then_bad_role = list({kAssistantA, R"({"role":"developer","content":"x"})"});
  // One result is not enough: b is still pending when the next message arrives.
  const std::string then_assistant = list(
      {kAssistantAB, kToolA, R"({"role":"assistant","content":"x"})"});
  run_table({
      {"user after a call", then_user.c_str(), false, "tool calls lack contiguous results"},
      {"unsupported role while pending", then_bad_role.c_str(), false,
       "tool calls lack contiguous results"},
      {"one of two answered", then_assistant.c_str(), false, "tool calls lack contiguous results"},
  });
}

// The system switch opens only that one role. developer fails even with it on, and the comparison
// is exact, so User is not user.
TEST(ValidateChatMessagesTest, UnsupportedOrProtectedRole) {
  run_table({
      {"system not allowed", R"([{"role":"system","content":"s"}])", false,
       "unsupported or protected role"},
      {"developer", R"([{"role":"developer","content":"s"}])", true, "unsupported or protected role"},
      {"case matters", R"([{"role":"User","content":"s"}])", true, "unsupported or protected role"},
  });
}

// Null and absent fail for a user but not for an assistant, which still may not send an object.
// The tool case also lacks tool_call_id, and the content error shows that content is checked
// earlier.
TEST(ValidateChatMessagesTest, InvalidMessageContent) {
  run_table({
      {"user null", R"([{"role":"user","content":null}])", false, "invalid message content"},
      {"user absent", R"([{"role":"user"}])", false, "invalid message content"},
      {"number", R"([{"role":"user","content":1}])", false, "invalid message content"},
      {"object", R"([{"role":"assistant","content":{}}])", false, "invalid message content"},
      {"tool null before its id", R"([{"role":"tool","content":null}])", false,
       "invalid message content"},
  });
}

// Cases with a known type reach the check of the member of the same name; the others fail before
// it.
TEST(ValidateChatMessagesTest, InvalidContentPart) {
  run_table({
      {"image url as string",
       R"([{"role":"user","content":[{"type":"image_url","image_url":"http://x"}]}])", false,
       "invalid content part"},
      {"not an object", R"([{"role":"user","content":["x"]}])", false, "invalid content part"},
      {"no type", R"([{"role":"user","content":[{"text":"x"}]}])", false, "invalid content part"},
      {"other type", R"([{"role":"user","content":[{"type":"file","file":{}}]}])", false,
       "invalid content part"},
      {"text not string", R"([{"role":"user","content":[{"type":"text","text":null}]}])", false,
       "invalid content part"},
      {"url not string", R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":1}}]}])",
       false, "invalid content part"},
      {"audio not object", R"([{"role":"user","content":[{"type":"input_audio","input_audio":"x"}]}])",
       false, "invalid content part"},
  });
}

// Both cases would also break a later rule: null is not an array, and the tool message answers no
// call. The sender's role is tested first, and even an empty array counts.
TEST(ValidateChatMessagesTest, OnlyAssistantMayCallTools) {
  run_table({
      {"user with null calls", R"([{"role":"user","content":"x","tool_calls":null}])", false,
       "only assistant may call tools"},
      {"tool with calls", R"([{"role":"tool","content":"x","tool_call_id":"a","tool_calls":[]}])", false,
       "only assistant may call tools"},
  });
}

// A null member is present, so it is not treated as an absent one.
TEST(ValidateChatMessagesTest, ToolCallsMustBeAnArray) {
  run_table({
      {"null", R"([{"role":"assistant","content":"x","tool_calls":null}])", false,
       "tool_calls must be an array"},
      {"object", R"([{"role":"assistant","content":"x","tool_calls":{}}])", false,
       "tool_calls must be an array"},
  });
}

// The first two calls are complete apart from the id, so nothing else in them can cause the error.
TEST(ValidateChatMessagesTest, MissingCallId) {
  run_table({
      {"no id",
       R"([{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"r","arguments":"{}"}}]}])",
       false, "missing call id"},
      {"empty id",
       R"([{"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"r","arguments":"{}"}}]}])",
       false, "missing call id"},
      {"element not an object", R"([{"role":"assistant","tool_calls":[1]}])", false, "missing call id"},
  });
}

TEST(ValidateChatMessagesTest, DuplicateToolCallId) {
  const std::string same_message = list(
      {R"({"role":"assistant","tool_calls":[)" + kCallA + "," + kCallA + "]}"});
  // Here a has left pending_ by the time it is reused, so only seen_ can catch it.
  const std::string after_result = list({kAssistantA, kToolA, kAssistantA, kToolA});
  run_table({
      {"twice in one message", same_message.c_str(), false, "duplicate tool call id"},
      {"again after its result", after_result.c_str(), false, "duplicate tool call id"},
  });
}

TEST(ValidateChatMessagesTest, InvalidFunctionCall) {
  // Supplies a valid id, so each body gets past the id check and fails on the function part alone.
  auto one = [](const char* body) {
    return std::string(R"([{"role":"assistant","tool_calls":[{"id":"a",)") + body + "}]}]";
  };
  const std::string no_type = one(R"("function":{"name":"r","arguments":"{}"})");
  const std::string other_type = one(R"("type":"tool","function":{"name":"r","arguments":"{}"})");
  const std::string no_function = one(R"("type":"function")");
  const std::string empty_name = one(R"("type":"function","function":{"name":"","arguments":"{}"})");
  const std::string name_number = one(R"("type":"function","function":{"name":1,"arguments":"{}"})");
  run_table({
      {"no type", no_type.c_str(), false, "invalid function call"},
      {"other type", other_type.c_str(), false, "invalid function call"},
      {"no function", no_function.c_str(), false, "invalid function call"},
      {"empty name", empty_name.c_str(), false, "invalid function call"},
      {"name not a string", name_number.c_str(), false, "invalid function call"},
  });
}

// An object is refused even though the same arguments written as a string would pass.
TEST(ValidateChatMessagesTest, ArgumentsMustBeAJsonString) {
  run_table({
      {"object arguments",
       R"([{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"r","arguments":{}}}]}])",
       false, "arguments must be a JSON string"},
      {"absent",
       R"([{"role":"assistant","tool_calls":[{"id":"a","type":"function","function":{"name":"r"}}]}])",
       false, "arguments must be a JSON string"},
  });
}

TEST(ValidateChatMessagesTest, ArgumentsMustContainValidJson) {
  const std::string empty = list({R"({"role":"assistant","tool_calls":[)" + call("a", "") + "]}"});
  // The backslashes keep the outer list parseable; the argument text itself decodes to an object
  // cut off after the colon.
  const std::string half = list(
      {R"({"role":"assistant","tool_calls":[)" + call("a", R"({\"x\":)") + "]}"});
  const std::string trailing = list(
      {R"({"role":"assistant","tool_calls":[)" + call("a", "{} x") + "]}"});
  run_table({
      {"empty text", empty.c_str(), false, "arguments must contain valid JSON"},
      {"half an object", half.c_str(), false, "arguments must contain valid JSON"},
      {"text after the value", trailing.c_str(), false, "arguments must contain valid JSON"},
  });
}

TEST(ValidateChatMessagesTest, ToolResultLacksCallId) {
  // A call is pending here, yet the number fails on its type before it is compared with any id.
  const std::string numeric = list({kAssistantA, R"({"role":"tool","tool_call_id":1,"content":"x"})"});
  run_table({
      {"absent", R"([{"role":"tool","content":"x"}])", false, "tool result lacks call id"},
      {"numeric", numeric.c_str(), false, "tool result lacks call id"},
  });
}

TEST(ValidateChatMessagesTest, OrphanOrDuplicateToolResult) {
  // The first result erases a from pending_, which leaves the second with nothing to match.
  const std::string second = list({kAssistantA, kToolA, kToolA});
  // The temporary string from list lives until this whole statement ends, so its pointer stays
  // valid during the run.
  run_table({
      {"orphan", list({kToolA}).c_str(), false, "orphan or duplicate tool result"},
      {"second result", second.c_str(), false, "orphan or duplicate tool result"},
  });
}

// The member alone is the error, whatever its value. The assistant case needs no content to get
// this far.
TEST(ValidateChatMessagesTest, ToolCallIdOnNonToolMessage) {
  run_table({
      {"user", R"([{"role":"user","content":"x","tool_call_id":"a"}])", false,
       "tool_call_id on non-tool message"},
      {"null on assistant", R"([{"role":"assistant","tool_call_id":null}])", false,
       "tool_call_id on non-tool message"},
  });
}

// Each message passes by itself; the error comes from finish. In the second case b is answered and
// a stays in pending_.
TEST(ValidateChatMessagesTest, ToolCallsLackResults) {
  const std::string half_answered = list({kAssistantAB, kToolB});
  run_table({
      {"alone", list({kAssistantA}).c_str(), false, "tool calls lack results"},
      {"one of two", half_answered.c_str(), false, "tool calls lack results"},
  });
}

}  // namespace
}  // namespace brelk
