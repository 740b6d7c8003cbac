/*
 * Checks that a request body assembled from the texts a context keeps equals, byte for byte, the
 * body written from the message values in one go. Both tests parse JSON literals into a context,
 * ask for its messages twice and compare each body with a reference serialized afresh. The first
 * varies message shapes, replaced tool results and the body patch; the second grows one long
 * context and compares text addresses to show reuse. Order matters: the first request makes the
 * texts the later ones must share.
 */
#include "model/request_messages.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/json_write.h"
#include "model/context_document.h"
#include "model/llm.h"
#include "model/token_estimate.h"

namespace brelk {
namespace {

namespace json = boost::json;

// Throws when the text is not JSON or not an array, so a broken literal stops the test instead of
// comparing empty lists.
json::array list_of(std::string_view text) { return json::parse(text).as_array(); }

// The body as it is written from the whole list of values at once.
std::string body_of_values(const Config& config, const json::array& messages, const json::array& tools) {
  json::object body{{"messages", messages}, {"model", config.model}, {"stream", true}, {"tools", tools}};
  if (config.stream_usage) body["stream_options"] = json::object{{"include_usage", true}};
  // Applied last, so a patch entry replaces a member set above: "stream" false overrides the true,
  // while "temperature" is simply added.
  for (const auto& [name, value] : config.body_patch) body[name] = value;
  return to_json_text(body);
}

Config request_config() {
  Config config;
  // Non-ASCII on purpose, so the comparison also covers such text outside the messages.
  config.model = "модель/x";
  return config;
}

// Built during static initialization, where a parse failure would end the program before any test
// runs.
const json::array kRequestTools = list_of(R"([{"type":"function","function":{"name":"read",
  "parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])");

struct RequestShape {
  std::string_view name;
  // Owns its text, unlike the name, because the attachment shape is built by fmt::format and the
  // temporary would not outlive the list.
  std::string messages;
  // Tool call id to the text sent in place of that result's content. The cleared-results shape
  // replaces c1 and c2, leaves c3 alone and names zz, which matches no message.
  std::map<std::string, std::string> replacements;
};

TEST(RequestMessages, TheBodyFromKeptTextsIsTheBodyOfTheValuesByteForByte) {
  // Goes in as a format argument, so its braces are not doubled; {0},{0} puts it twice into the
  // same user message.
  constexpr std::string_view kImage =
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}})";
  const std::vector<RequestShape> shapes = {
      {"tool calls, arguments with keys out of order",
       R"([{"role":"system","content":"prompt"},{"role":"user","content":"go"},
           {"tool_calls":[{"type":"function","id":"c1","function":{"name":"read",
             "arguments":"{\"z\":1,\"a\":[true,null]}"}}],"role":"assistant","content":null},
           {"role":"tool","tool_call_id":"c1","content":"out"},
           {"role":"assistant","content":"done"}])",
       {}},
      {"reasoning beside the text",
       R"([{"role":"user","content":"думай"},
           {"role":"assistant","content":"ответ","reasoning":"сначала так, потом иначе",
            "reasoning_details":[{"type":"reasoning.encrypted","data":"QUJD","index":0}]}])",
       {}},
      {"attachments among text parts",
       fmt::format(R"([{{"role":"user","content":[{{"type":"text","text":"смотри"}},{0},{0}]}},
           {{"role":"assistant","content":"вижу"}}])",
                   kImage),
       {}},
      {"cleared results, one with an empty content, one with its content first",
       R"([{"role":"user","content":"x"},
           {"role":"assistant","content":null,"tool_calls":[
             {"id":"c1","type":"function","function":{"name":"read","arguments":"{}"}},
             {"id":"c2","type":"function","function":{"name":"read","arguments":"{}"}},
             {"id":"c3","type":"function","function":{"name":"read","arguments":"{}"}}]},
           {"content":"длинный вывод","tool_call_id":"c1","role":"tool"},
           {"role":"tool","tool_call_id":"c2","content":""},
           {"role":"tool","tool_call_id":"c3","content":"kept"}])",
       {{"c1", "[вырезано: read, 24 Б]"}, {"c2", "[пусто]"}, {"zz", "unused"}}},
      {"Cyrillic, escapes and control bytes",
       R"([{"role":"system","content":"Ты — помощник.\n\t\"кавычки\" \\ \u0001\u001f \u2028 😀"},
           {"role":"user","content":"ключ\u0000ноль","name":"\u00e9\/"},
           {"role":"assistant","content":"</script> \u007f ёЁ"}])",
       {}},
      {"numbers and nesting",
       R"([{"role":"user","content":"n"},
           {"role":"assistant","content":"m","extra":{"b":[0.1,1e300,-0.0,18446744073709551615,
             -9223372036854775808,3],"a":{"y":false,"x":null}}}])",
       {}},
      {"system notes between blocks",
       R"([{"role":"system","content":"prompt"},{"role":"user","content":"a"},
           {"role":"system","content":"[Harness context status] 1"},{"role":"assistant","content":"b"},
           {"role":"system","content":"tail"}])",
       {}},
  };
  Config config = request_config();
  for (const bool patched : {false, true}) {
    // The unpatched round has to come first: the config is shared by both rounds and the patch is
    // never taken out again.
    if (patched) config.body_patch = {{"temperature", json::value(0.2)}, {"stream", json::value(false)}};
    for (const auto& shape : shapes) {
      SCOPED_TRACE(fmt::format("{}{}", shape.name, patched ? ", with a body patch" : ""));
      // Prepared anew for each shape and round, so pass 0 never finds texts left by an earlier
      // one.
      auto prepared = build_context_document(list_of(shape.messages), "r");
      ASSERT_TRUE(prepared.ok()) << prepared.error().message();
      const std::string expected = body_of_values(
          config, context_messages(*prepared, shape.replacements), kRequestTools);
      // Once as the texts are made, once from the texts kept.
      for (int pass = 0; pass < 2; ++pass) {
        const RequestMessages sent = sent_context_messages(*prepared, shape.replacements);
        EXPECT_EQ(chat_request_body(config, sent, kRequestTools), expected) << "pass " << pass;
        EXPECT_EQ(sent.raw_estimate(),
                  [&] {
                    std::uint64_t sum = 0;
                    // Summed from the values with replacements applied, so an estimate still
                    // counting a cleared result's old content would show up.
                    for (const auto& m : context_messages(*prepared, shape.replacements))
                      sum += estimate_tokens(m);
                    return sum;
                  }())
            << "pass " << pass;
      }
      // A plain list gives the same body.
      EXPECT_EQ(
          chat_request_body(config, context_messages(*prepared, shape.replacements), kRequestTools),
          expected);
    }
  }
}

// A context that grows the way a session's does, a turn at a time.
json::array session_turn_messages(int turn) {
  // Turn 7 gets the id "c7", which the long-context test clears by name.
  const std::string id = fmt::format("c{}", turn);
  return list_of(fmt::format(
      R"([{{"role":"user","content":"шаг {0}"}},
          {{"role":"assistant","content":null,"tool_calls":[{{"id":"{1}","type":"function",
            "function":{{"name":"read","arguments":"{{\"path\":\"f{0}.txt\"}}"}}}}]}},
          {{"role":"tool","tool_call_id":"{1}","content":"содержимое {0}: \"строка\"\n"}},
          {{"role":"assistant","content":"готово {0}"}}])",
      turn, id));
}

TEST(RequestMessages, ALongContextSendsEachUnchangedMessageAsTheTextMadeTheFirstTime) {
  ContextBuilder builder;
  json::array all = list_of(R"([{"role":"system","content":"prompt"}])");
  for (int turn = 0; turn < 300; ++turn) {
    for (auto& m : session_turn_messages(turn)) all.push_back(m);
  }
  ASSERT_TRUE(builder.extend(all).ok());
  // A reference, not a copy: the second extend has to show through it, or the second request would
  // still have 1201 messages.
  const PreparedContext& prepared = *builder.prepared();
  const Config config = request_config();

  const RequestMessages first = sent_context_messages(prepared, {});
  // 1 system prompt and 300 turns of 4 messages make 1201. Asserted because text(i) does not check
  // its index.
  ASSERT_EQ(first.size(), all.size());
  EXPECT_EQ(chat_request_body(config, first, kRequestTools), body_of_values(config, all, kRequestTools));

  // The next turn: two messages more and one result cleared.
  json::array next = session_turn_messages(300);
  ASSERT_TRUE(builder.extend(next).ok());
  // Kept in step with the builder, bringing the expected count to 1205.
  for (auto& m : next) all.push_back(m);
  const std::map<std::string, std::string> cleared{{"c7", "[вырезано]"}};
  const RequestMessages second = sent_context_messages(prepared, cleared);
  ASSERT_EQ(second.size(), all.size());
  EXPECT_EQ(chat_request_body(config, second, kRequestTools),
            body_of_values(config, context_messages(prepared, cleared), kRequestTools));

  // The cleared result is the 4th message of turn 7, after the system prompt.
  const std::size_t cleared_at = 1 + 7 * 4 + 2;
  // Index 31: the system prompt, 28 messages of turns 0 to 6, then the two messages of turn 7
  // ahead of its tool result. The keys come out sorted although the source puts role first.
  EXPECT_EQ(second.text(cleared_at), R"({"content":"[вырезано]","role":"tool","tool_call_id":"c7"})");
  std::size_t kept = 0;
  // EXPECT_EQ on two char pointers compares addresses, not characters. The first request is still
  // alive and holds its texts, so an equal address cannot be reused memory.
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i == cleared_at) {
      EXPECT_NE(second.text(i).data(), first.text(i).data());
      continue;
    }
    // The very text the first request sent, not one written again.
    EXPECT_EQ(second.text(i).data(), first.text(i).data()) << "message " << i;
    kept += second.text(i).data() == first.text(i).data() ? 1 : 0;
  }
  // 1200 of the 1201 earlier messages keep their text; clearing one result must not cause its
  // neighbours to be rewritten.
  EXPECT_EQ(kept, first.size() - 1);
  // A copy of the document (a kept draft's) shares them.
  const PreparedContext copy = prepared;
  EXPECT_EQ(sent_context_messages(copy, cleared).text(0).data(), first.text(0).data());
}

}  // namespace
}  // namespace brelk
