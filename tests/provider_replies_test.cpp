// Reply shapes of real providers, from the streams in
// tests/support/provider_streams, through the real `brelk run` against the
// scripted model server. Each one is followed by a second run on the same
// session, whose request must still be one the provider accepts.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/error.h"
#include "log/rec.h"
#include "platform/fs.h"
#include "tests/support/model_server.h"
#include "tests/support/recorded_stream.h"
#include "tests/support/run_home.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::ChildResult;
using testing::kinds;
using testing::last_done;
using testing::ModelServer;
using testing::recorded_stream_reply;
using testing::RunHome;

std::string script(std::initializer_list<std::string_view> streams) {
  json::array replies;
  for (auto name : streams) replies.emplace_back(recorded_stream_reply(name));
  return json::serialize(replies);
}

json::array messages_of(const testing::RecordedRequest& request) {
  return request.json_body().at("messages").as_array();
}

// The request's assistant messages that call tools.
std::vector<json::object> calling_messages(const testing::RecordedRequest& request) {
  std::vector<json::object> out;
  for (const auto& m : messages_of(request)) {
    const auto& object = m.as_object();
    if (object.at("role") == "assistant" && object.contains("tool_calls")) out.push_back(object);
  }
  return out;
}

// Points into `records`, which must outlive the result.
std::vector<const Rec::Assistant*> replies_of(const std::vector<Rec>& records) {
  std::vector<const Rec::Assistant*> out;
  for (const auto& r : records) {
    if (const auto* a = r.get_if<Rec::Assistant>()) out.push_back(a);
  }
  return out;
}

// Thinking mode: the reasoning of a tool turn arrives as "reasoning_content"
// and must come back on that assistant message, in this run's next request
// and in every later run's, or the provider refuses the request.
TEST(ProviderReplies, ThinkingToolTurnSendsItsReasoningBackInLaterRuns) {
  ModelServer server(script({"deepseek_thinking_tool_call.sse", "deepseek_thinking_answer.sse",
                             "deepseek_thinking_answer.sse"}));
  RunHome home(server);
  ChildResult first = home.run("run", {"--new", "что в каталоге?"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("Готово: вывод deepseek."), std::string::npos) << first.out;
  const std::string id = home.only_session();

  const auto records = home.records(id);
  auto replies = replies_of(records);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]->reasoning, "Нужно посмотреть, что в каталоге.");
  EXPECT_EQ(replies[0]->reasoning_field, "reasoning_content");
  ASSERT_EQ(replies[0]->tool_calls.size(), 1u);
  EXPECT_EQ(replies[0]->tool_calls[0].id, "call_00_Jb7yQk2mXw4rT9pLs1dVn8Hc");
  EXPECT_EQ(replies[1]->reasoning, "Команда отработала.");

  ChildResult second = home.run("run", {"--session", id, "повтори"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    auto calls = calling_messages(requests[i]);
    ASSERT_EQ(calls.size(), 1u) << i;
    EXPECT_EQ(calls[0].at("reasoning_content"), "Нужно посмотреть, что в каталоге.") << i;
    EXPECT_EQ(calls[0].at("tool_calls").at(0).at("function").at("arguments"),
              R"({"command": "echo deepseek"})");
  }
  // A final answer's reasoning is not sent back.
  for (const auto& m : messages_of(requests[2])) {
    if (m.at("role") == "assistant" && !m.as_object().contains("tool_calls")) {
      EXPECT_EQ(m.at("content"), "Готово: вывод deepseek.");
      EXPECT_FALSE(m.as_object().contains("reasoning_content"));
    }
  }
  EXPECT_EQ(last_done(home.records(id))->status, "ok");
}

// A local server's call without a name: the call is refused with a word on
// what is missing and sent under a stand-in name, so neither this run's next
// request nor a later run fails on "invalid function call".
TEST(ProviderReplies, NamelessToolCallDoesNotLockTheSession) {
  ModelServer server(
      script({"lmstudio_nameless_tool_call.sse", "lmstudio_answer.sse", "lmstudio_answer.sse"}));
  RunHome home(server);
  ChildResult first = home.run("run", {"--new", "что в каталоге?"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = home.only_session();
  auto records = home.records(id);
  auto replies = replies_of(records);
  ASSERT_EQ(replies.size(), 2u);
  ASSERT_EQ(replies[0]->tool_calls.size(), 1u);
  EXPECT_EQ(replies[0]->tool_calls[0], (Call{"615804331", "", R"({"command":"ls"})"}));
  const Rec::ToolResult* result = nullptr;
  for (const auto& r : records) {
    if (!result) result = r.get_if<Rec::ToolResult>();
  }
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->call_id, "615804331");
  EXPECT_EQ(result->exit, -1);
  EXPECT_EQ(
      result->body.text,
      "вызов без имени инструмента — повтори его с именем: run, ctx или инструмент из реестра (brelk tools)");

  ChildResult second = home.run("run", {"--session", id, "ещё раз"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("отвечаю сам."), std::string::npos) << second.out;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i : {1u, 2u}) {
    auto calls = calling_messages(requests[i]);
    ASSERT_EQ(calls.size(), 1u) << i;
    const auto& function = calls[0].at("tool_calls").at(0).at("function");
    EXPECT_EQ(function.at("name"), "_brelk_invalid_name") << i;
    EXPECT_EQ(function.at("arguments"), R"({"command":"ls"})") << i;
    EXPECT_FALSE(calls[0].contains("reasoning_content"));
  }
  EXPECT_EQ(last_done(home.records(id))->status, "ok");
}

// A router's error inside a 200 stream, after some text: the run ends with
// the provider's words after one request (not as two empty replies), and the
// session takes the next run as if the failed reply had never come.
TEST(ProviderReplies, ErrorInTheStreamIsShownAfterOneRequestAndTheSessionGoesOn) {
  ModelServer server(script({"openrouter_error_after_deltas.sse", "openrouter_answer.sse"}));
  RunHome home(server);
  ChildResult first = home.run("run", {"--new", "посмотри"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_TRUE(first.err.ends_with(
      "Error: " +
      debug_quoted(
          "провайдер прервал ответ ошибкой: Provider returned error (код 502): upstream connect error or "
          "disconnect/reset before headers") +
      "\n"))
      << first.err;
  EXPECT_EQ(first.err.find("пустой ответ"), std::string::npos) << first.err;
  EXPECT_EQ(first.out.find("пустой ответ"), std::string::npos) << first.out;
  EXPECT_EQ(server.requests().size(), 1u);
  const std::string id = home.only_session();
  EXPECT_EQ(kinds(home.records(id)), (std::vector<std::string>{"meta", "user", "system", "done"}));
  EXPECT_EQ(last_done(home.records(id))->status, "error");

  ChildResult second = home.run("run", {"--session", id, "ещё раз"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("Со второй попытки: всё в порядке."), std::string::npos) << second.out;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> roles;
  for (const auto& m : messages_of(requests[1])) roles.emplace_back(m.at("role").as_string());
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "user"}));
  const auto records = home.records(id);
  auto replies = replies_of(records);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]->text, "Со второй попытки: всё в порядке.");
  EXPECT_EQ(last_done(home.records(id))->status, "ok");
}

// The ids of a request's tool calls and those its tool messages answer, in
// order.
struct RequestIds {
  std::vector<std::string> calls;
  std::vector<std::string> answers;
};
RequestIds ids_in(const testing::RecordedRequest& request) {
  RequestIds out;
  for (const auto& m : messages_of(request)) {
    const auto& object = m.as_object();
    if (const auto* calls = object.if_contains("tool_calls")) {
      for (const auto& c : calls->as_array()) out.calls.emplace_back(c.at("id").as_string());
    }
    if (object.at("role") == "tool") out.answers.emplace_back(object.at("tool_call_id").as_string());
  }
  return out;
}

// A server that numbers calls per reply sends "call_1" in every tool turn.
// Each call is recorded under an id of its own, the first keeping "call_1",
// so ten tool turns and a plain message after them go through; a log that
// holds the repeated ids as they came reads and goes on the same way.
TEST(ProviderReplies, AnIdRepeatedInEveryToolTurnIsMadeUniqueAndTheSessionGoesOn) {
  constexpr int kTurns = 10;
  json::array replies;
  for (int i = 0; i < kTurns; ++i) {
    replies.push_back(json::parse(
        R"({"kind": "tool_calls", "calls": [{"name": "run", "id": "call_1", "arguments": {"command": "echo ход"}}]})"));
  }
  for (const char* text : {"Десять ходов сделаны.", "Просто ответ.", "Ответ после старого лога."}) {
    replies.push_back(json::object{{"kind", "text"}, {"content", text}});
  }
  ModelServer server(json::serialize(replies));
  RunHome home(server);
  ChildResult first = home.run("run", {"--new", "сделай десять ходов"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("Десять ходов сделаны."), std::string::npos) << first.out;
  const std::string id = home.only_session();

  std::vector<std::string> recorded;
  std::vector<std::string> answered;
  for (const Rec& r : home.records(id)) {
    if (const auto* a = r.get_if<Rec::Assistant>()) {
      for (const Call& c : a->tool_calls) recorded.push_back(c.id);
    }
    if (const auto* t = r.get_if<Rec::ToolResult>()) answered.push_back(t->call_id);
  }
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kTurns));
  EXPECT_EQ(recorded.front(), "call_1");
  EXPECT_EQ(std::set<std::string>(recorded.begin(), recorded.end()).size(), recorded.size());
  EXPECT_EQ(answered, recorded);

  ChildResult plain = home.run("run", {"--session", id, "теперь просто скажи"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.out.find("Просто ответ."), std::string::npos) << plain.out;
  const auto sent = ids_in(server.requests().back());
  EXPECT_EQ(sent.calls, recorded);
  EXPECT_EQ(sent.answers, recorded);

  // The log as a harness that kept the provider's ids wrote it.
  const auto transcript = home.sessions() / (id + ".jsonl");
  auto text = read_file(transcript);
  ASSERT_TRUE(text.ok());
  const std::string old_log = std::regex_replace(*text, std::regex("\"call_1_[0-9]+\""), "\"call_1\"");
  ASSERT_NE(old_log, *text);
  ASSERT_TRUE(write_file(transcript, old_log).ok());
  ChildResult after_old = home.run("run", {"--session", id, "и ещё раз"});
  ASSERT_EQ(after_old.exit_code, 0) << after_old.err;
  EXPECT_NE(after_old.out.find("Ответ после старого лога."), std::string::npos) << after_old.out;
  const auto resent = ids_in(server.requests().back());
  EXPECT_EQ(resent.calls, recorded);
  EXPECT_EQ(resent.answers, recorded);
  EXPECT_EQ(last_done(home.records(id))->status, "ok");
}

}  // namespace
}  // namespace brelk
