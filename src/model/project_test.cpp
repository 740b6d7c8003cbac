/*
 * Checks how session records turn into the chat messages of a model call, mostly by comparing the
 * messages' JSON text with literal lines. Small builders make records with fixed timestamps, and a
 * fixture supplies a Config whose directories lie in a temporary directory. The records go through
 * project_session for the plain projection or project_context for the messages in force; two tests
 * also drive a Projector directly, calling note_results before add_all. Tests that need stored
 * texts write the records to a .jsonl file and open it as a session log.
 */
#include "model/project.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/json_read.h"
#include "base/json_write.h"
#include "log/log.h"
#include "model/chat_validation.h"
#include "model/context.h"
#include "model/system_prompt.h"
#include "platform/fs.h"
#include "tests/support/message_lines.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;

Rec system_rec(std::string text) { return Rec::System{.ts = 1, .text = std::move(text)}; }
Rec user(std::string text, std::string source = "cli") {
  return Rec::User{.ts = 2, .text = std::move(text), .source = std::move(source)};
}
// The reply carries reasoning but names no reasoning_field. The expected messages show no trace of
// it, so tests that compare whole projections also check that such reasoning stays out of the
// history.
Rec reply(std::optional<std::string> text, std::vector<Call> calls = {}) {
  return Rec::Assistant{.ts = 3,
                        .text = std::move(text),
                        .tool_calls = std::move(calls),
                        .reasoning = "скрытое"};
}
Rec result(std::string call_id, std::string text) {
  // A braced list is evaluated left to right, so text.size() is taken before the body moves the
  // string away. It counts UTF-8 bytes, not letters: a six-letter Cyrillic word gives 12.
  return Rec::ToolResult{.ts = 4,
                         .call_id = std::move(call_id),
                         .tool = "run",
                         .argv = {"ls"},
                         .exit = 0,
                         .bytes = text.size(),
                         .ms = 5,
                         .body = {.text = std::move(text)}};
}
Rec steer(std::string from, std::string via, std::string text) {
  return Rec::Steer{.ts = 6, .from = std::move(from), .via = std::move(via), .text = std::move(text)};
}
Rec recall(std::string text) { return Rec::Recall{.ts = 7, .text = std::move(text)}; }
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class ProjectTest : public ::testing::Test {
 protected:
  ProjectTest() {
    config_.sessions_dir = (dir_.path() / "sessions").string();
    config_.skills_dir = (dir_.path() / "skills").string();
    config_.tickets_dir = (dir_.path() / "tickets").string();
  }
  // Dereferences the result unchecked, so it is only for records whose projection succeeds; a test
  // of a failure calls project_session itself and looks at the error.
  std::string project(const std::vector<Rec>& records) {
    return message_lines(*project_session(records, config_, std::nullopt));
  }
  std::string in_force(const std::vector<Rec>& records) {
    return message_lines(*project_context(records, config_, std::nullopt));
  }

  TempDir dir_;
  Config config_;
};

TEST_F(ProjectTest, NoRecordsGiveTheBuiltPromptWithoutASurface) {
  json::array messages = *project_session({}, config_, "/opt/priv");
  ASSERT_EQ(messages.size(), 1u);
  json::object expected;
  expected["role"] = "system";
  expected["content"] = build_system_prompt(config_, std::nullopt, "/opt/priv");
  EXPECT_EQ(messages[0], json::value(expected));
}

TEST_F(ProjectTest, CallsGetValidArgumentsAnAnswerAndOnlyTheirFirstResult) {
  // A limit of 8 cuts the 16-character result of call a: its first 6 and last 2 characters stay,
  // and the note between them counts the 8 dropped. The placeholders are longer than 8 characters
  // and still go out whole.
  config_.max_result_chars = 8;
  // The four calls cover the argument cases: valid JSON goes back byte for byte, spaces included;
  // a broken object and an empty string are wrapped as a string under kInvalidArgumentsKey; an
  // object with a repeated key counts as valid. Calls b, d and e have no result.
  std::vector<Rec> records = {
      Rec::Meta{.ts = 0, .model = ""},
      system_rec("S"),
      user("сделай"),
      reply("смотрю", {{"a", "run", " {\"x\": [1, 2]} "},
                       {"b", "read", "{\"x\": "},
                       {"c", "run", ""},
                       {"d", "run", "{\"k\":1,\"k\":2}"}}),
      result("a", "0123456789ABCDEF"),
      result("a", "второй ответ"),
      Rec::Usage{.ts = 8, .model = "m"},
      result("c", "ok"),
      result("stray", "чужой"),
      reply(""),
      reply(std::nullopt, {{"e", "ctx", "{}"}}),
      Rec::ContextNotice{.ts = 9, .text = "контекст принят"},
      Rec::Done{.ts = 10, .status = "ok", .turns = 3},
  };
  // The placeholders of b and d come straight after the assistant message, ahead of the real
  // results of a and c. The second result of a is dropped, while the one for the unknown id stray
  // is still sent. An empty or absent reply text becomes null content, and Meta, Usage and Done
  // give no message.
  EXPECT_EQ(project(records),
            R"({"content":"S","role":"system"}
{"content":"сделай","role":"user"}
{"content":"смотрю","role":"assistant","tool_calls":[{"function":{"arguments":" {\"x\": [1, 2]} ","name":"run"},"id":"a","type":"function"},{"function":{"arguments":"{\"_brelk_invalid_arguments\":\"{\\\"x\\\": \"}","name":"read"},"id":"b","type":"function"},{"function":{"arguments":"{\"_brelk_invalid_arguments\":\"\"}","name":"run"},"id":"c","type":"function"},{"function":{"arguments":"{\"k\":1,\"k\":2}","name":"run"},"id":"d","type":"function"}]}
{"content":"[вызов не завершён: ход прерван]","role":"tool","tool_call_id":"b"}
{"content":"[вызов не завершён: ход прерван]","role":"tool","tool_call_id":"d"}
{"content":"012345\n[... обрезано 8 символов из 16 ...]\nEF","role":"tool","tool_call_id":"a"}
{"content":"ok","role":"tool","tool_call_id":"c"}
{"content":"чужой","role":"tool","tool_call_id":"stray"}
{"content":null,"role":"assistant"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"ctx"},"id":"e","type":"function"}]}
{"content":"[вызов не завершён: ход прерван]","role":"tool","tool_call_id":"e"}
{"content":"контекст принят","role":"system"}
)");
  // The log keeps the full body; only the projection is cut.
  EXPECT_EQ(records[4].get_if<Rec::ToolResult>()->body.text, "0123456789ABCDEF");
}

// A list whose results are past the size that is cut on several threads
// gives the messages that projecting its records one at a time gives: cut
// and whole results, a result with an attachment, a call's second result
// and one without any, in every range the cutting splits the list into.
TEST_F(ProjectTest, ALongListProjectsAsItsRecordsOneAtATime) {
  // The 80 rounds make about 11.8 MB of result text: 27 results of some 200000 bytes and 53 of
  // some 120000. The latter are about 60000 letters of two bytes each, below the limit counted as
  // characters but above it counted as bytes.
  config_.max_result_chars = 100000;
  const std::filesystem::path image = dir_.path() / "shot.png";
  ASSERT_TRUE(write_file(image, "PNG"));
  struct Case {
    std::string name;
    std::vector<Rec> records;
  };
  std::vector<Case> cases;
  {
    std::vector<Rec> r = {system_rec("S")};
    for (int i = 0; i < 80; ++i) {
      const std::string id = fmt::format("c{}", i);
      r.push_back(user(fmt::format("задача {}", i)));
      r.push_back(reply("смотрю", {{id, "run", "{}"}, {id + "-lost", "run", "{}"}}));
      // Alternately cut and whole, some in Cyrillic.
      r.push_back(result(id, i % 3 == 0 ? std::string(200000 + i, 'r') : repeat("ж", 60000 + i)));
      if (i % 10 == 0) {
        Rec::ToolResult shot = *result(id + "-img", "снимок").get_if<Rec::ToolResult>();
        shot.parts = {Part{.kind = "image", .path = image.string(), .mime = "image/png", .bytes = 3}};
        r.push_back(reply(std::nullopt, {{id + "-img", "view", "{}"}}));
        r.push_back(std::move(shot));
      }
      // In rounds 0, 9 and so on up to 72 the call gets another result under the same id. Only the
      // first may be sent, even when the two fall into different ranges.
      if (i % 9 == 0) r.push_back(result(id, "второй ответ"));
    }
    cases.push_back({"many results", std::move(r)});
  }
  cases.push_back(
      {"one result over the size",
       {user("одна"), reply("", {{"x", "run", "{}"}}), result("x", std::string(9 << 20, 'z'))}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projector one_at_a_time(config_);
    // The whole list is noted before the first add. Without this each call would get a placeholder
    // at its reply, since add sees one record and cannot know that a result follows.
    one_at_a_time.note_results(c.records);
    json::array expected;
    for (const Rec& r : c.records) one_at_a_time.add(r, expected);
    Projector all(config_);
    all.note_results(c.records);
    json::array got;
    all.add_all(c.records, got);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // Both leave the projector in the same state: a later result for a
    // call answered so far only by a placeholder is told apart alike.
    EXPECT_EQ(all.answered_by_placeholder("c0-lost"), one_at_a_time.answered_by_placeholder("c0-lost"));

    // The records of a writer that left the large texts in the file.
    std::string lines;
    for (const Rec& r : c.records) lines += serialize_rec(r) + "\n";
    ASSERT_TRUE(write_file(dir_.path() / "s.jsonl", lines));
    auto log = open_session_log(dir_.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log) << log.error().message();
    const std::vector<Rec>& stored = (*log)->records(std::cerr);
    Projector from_file(config_);
    from_file.note_results(stored);
    json::array read_back;
    from_file.add_all(stored, read_back);
    EXPECT_TRUE(read_back == expected);
  }
}

TEST_F(ProjectTest, AResultTheTranscriptNoLongerHoldsFailsTheProjectionNamingTheLine) {
  const std::vector<Rec> records = {user("u"), reply(std::nullopt, {{"a", "run", "{}"}}),
                                    result("a", std::string(5000, 'r'))};
  std::string lines;
  for (const Rec& r : records) lines += serialize_rec(r) + "\n";
  const auto path = dir_.path() / "s.jsonl";
  ASSERT_TRUE(write_file(path, lines));
  auto log = open_session_log(dir_.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log) << log.error().message();
  // The order matters: the log is opened while the file is whole, and only then is the file cut to
  // 10 bytes. The three records are still listed, but the 5000-character text of the result is no
  // longer there to be read. Cutting first would hand open_session_log a broken first line
  // instead.
  std::filesystem::resize_file(path, 10);
  const std::vector<Rec>& stored = (*log)->records(std::cerr);
  const auto error = stored[2].get_if<Rec::ToolResult>()->body.read_text();
  ASSERT_FALSE(error);
  EXPECT_NE(error.error().message().find("строка 3 транскрипта " + path.string()), std::string::npos)
      << error.error().message();
  const auto projected = project_session(stored, config_, std::nullopt);
  ASSERT_FALSE(projected);
  EXPECT_EQ(projected.error().message(), error.error().message());
  auto context = project_context(stored, config_, std::nullopt);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().message(), error.error().message());
  // Nothing of the projection is given out, so no message stands in its place.
  Projector projector(config_);
  projector.note_results(stored);
  json::array messages;
  projector.add_all(stored, messages);
  // A Status that holds an error converts to false, so this asserts that add_all, which returns
  // nothing itself, left the failure in the projector.
  ASSERT_FALSE(projector.unreadable());
  EXPECT_EQ(projector.unreadable().error().message(), error.error().message());
  for (const auto& m : messages) EXPECT_NE(m.at("role"), "tool") << json::serialize(m);
}

// A provider's reply shapes the history must survive: a call without a
// name goes under a stand-in name (the message check refuses an empty one,
// and so do providers), and reasoning that came as "reasoning_content" goes
// back in that member on a message with calls, never on a plain answer and
// never for reasoning of another member.
TEST_F(ProjectTest, NamelessCallsAndReasoningContentKeepTheHistoryValid) {
  // The three replies differ in what decides whether reasoning goes back: reasoning_content with
  // calls is sent, the same member without calls is dropped, and so is a member named role.
  // Copying that last one under its own name would clash with the message's real role.
  Rec thinking_calls = Rec::Assistant{.ts = 3,
                                      .text = std::nullopt,
                                      .tool_calls = {{"a", "run", "{}"}},
                                      .reasoning = "нужно посмотреть",
                                      .reasoning_field = "reasoning_content"};
  Rec thinking_answer = Rec::Assistant{.ts = 3,
                                       .text = "готово",
                                       .tool_calls = {},
                                       .reasoning = "всё видно",
                                       .reasoning_field = "reasoning_content"};
  Rec other_field = Rec::Assistant{.ts = 3,
                                   .text = std::nullopt,
                                   .tool_calls = {{"c", "run", "{}"}},
                                   .reasoning = "x",
                                   .reasoning_field = "role"};
  // Call b has both an empty name and cut-off arguments, and each is replaced on its own. Its id
  // is kept, so the result recorded for b still pairs with it.
  std::vector<Rec> records = {
      system_rec("S"),
      user("сделай"),
      thinking_calls,
      result("a", "ok"),
      reply(std::nullopt, {{"b", "", "{\"x\":"}}),
      result("b", "неизвестный инструмент"),
      other_field,
      result("c", "ok"),
      thinking_answer,
  };
  const json::array messages = *project_session(records, config_, std::nullopt);
  EXPECT_EQ(message_lines(messages),
            R"({"content":"S","role":"system"}
{"content":"сделай","role":"user"}
{"content":null,"reasoning_content":"нужно посмотреть","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"run"},"id":"a","type":"function"}]}
{"content":"ok","role":"tool","tool_call_id":"a"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"_brelk_invalid_arguments\":\"{\\\"x\\\":\"}","name":"_brelk_invalid_name"},"id":"b","type":"function"}]}
{"content":"неизвестный инструмент","role":"tool","tool_call_id":"b"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"run"},"id":"c","type":"function"}]}
{"content":"ok","role":"tool","tool_call_id":"c"}
{"content":"готово","role":"assistant"}
)");
  EXPECT_TRUE(validate_chat_messages(messages, true).ok());
}

TEST_F(ProjectTest, OnlyToolNamesEveryProviderTakesBackAreSent) {
  // The names sit at the edges of the rule: 64 bytes pass and 65 fail, a.b:c-d_9 uses all four
  // allowed signs, and a single bad byte spoils a name wherever it stands, as the trailing line
  // break shows.
  struct Case {
    std::string name;
    bool sendable;
  } cases[] = {
      {"run", true},
      {"a.b:c-d_9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"run now", false},
      {"<|tool_call|>run", false},
      {"запуск", false},
      {"run\n", false},
      {"a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sendable_tool_name(c.name), c.sendable) << c.name;

  // A call under a name the provider would refuse goes back under the
  // stand-in, the rest of it unchanged.
  const std::vector<Rec> records = {system_rec("S"), user("сделай"),
                                    reply(std::nullopt, {{"a", "<|tool_call|>run", "{}"}}),
                                    result("a", "нет такого")};
  const json::array messages = *project_session(records, config_, std::nullopt);
  ASSERT_EQ(messages.size(), 4u) << message_lines(messages);
  EXPECT_EQ(messages.at(2).at("tool_calls").at(0).at("function").at("name"), "_brelk_invalid_name");
  EXPECT_TRUE(validate_chat_messages(messages, true).ok());
}

TEST_F(ProjectTest, AttachmentsTravelAsContentPartsAfterTheCutText) {
  // With a limit of 4 the result abcdefgh keeps its first 3 characters and its last one. The limit
  // is for results: the user's text of 6 letters goes out whole.
  config_.max_result_chars = 4;
  const std::string image = (dir_.path() / "shot.png").string();
  ASSERT_TRUE(write_file(image, "PNG!"));
  Part png{.kind = "image", .path = image, .mime = "image/png", .bytes = 4};
  // The pdf path need not exist: this part is sent only as a line of text with the path, type and
  // size from the record. The image is read, and its 4 bytes PNG! become UE5HIQ== in the data URL,
  // after a text part describing it.
  Part pdf{.kind = "file", .path = "/nowhere/a.pdf", .mime = "application/pdf", .bytes = 9};
  Rec asked = Rec::User{.ts = 2, .text = "смотри", .source = "cli", .parts = {png}};
  Rec shown = result("a", "abcdefgh");
  shown.get_if<Rec::ToolResult>()->parts = {pdf};
  std::vector<Rec> records = {system_rec("S"), asked, reply(std::nullopt, {{"a", "view", "{}"}}), shown};
  EXPECT_EQ(
      project(records),
      R"({"content":"S","role":"system"}
{"content":[{"text":"смотри","type":"text"},{"text":"[изображение: )" +
          image +
          R"( (image/png), 4 Б]","type":"text"},{"image_url":{"url":"data:image/png;base64,UE5HIQ=="},"type":"image_url"}],"role":"user"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"view"},"id":"a","type":"function"}]}
{"content":[{"text":"abc\n[... обрезано 4 символов из 8 ...]\nh","type":"text"},{"text":"[вложение file: /nowhere/a.pdf (application/pdf), 9 Б]","type":"text"}],"role":"tool","tool_call_id":"a"}
)");
  config_.attachments = false;
  EXPECT_NE(
      project(records).find(
          R"({"text":"[вложение не отправлено: attachments выключены — image/png 4 Б]","type":"text"})"),
      std::string::npos);
}

TEST_F(ProjectTest, SteerMessagesCarryTheirSenderPrefix) {
  // Sender and via choose the prefix. A via without a wording of its own, here mail, appears
  // itself in the brackets, and an empty sender drops the prefix even though via is ask. Each text
  // goes out as a user message.
  std::vector<Rec> records = {
      system_rec("S"),
      steer("human", "steer", "стоп"),
      steer("s-1", "ask", "как?"),
      steer("s-2", "report", "готово"),
      steer("s-3", "mail", "иное"),
      steer("", "ask", "голый текст"),
  };
  EXPECT_EQ(project(records), R"({"content":"S","role":"system"}
{"content":"[сообщение от человека] стоп","role":"user"}
{"content":"[вопрос от s-1] как?","role":"user"}
{"content":"[итог от s-2] готово","role":"user"}
{"content":"[mail от s-3] иное","role":"user"}
{"content":"голый текст","role":"user"}
)");
}

// The second list starts with a review request and no replay, so no preamble stands before it. The
// source Review, with a capital, does not match, and that message stays an ordinary user one. The
// preamble then comes once, before the first review request that follows ordinary work.
TEST_F(ProjectTest, ReviewAndImproveSourcesAreSystemMessagesAfterOnePreamble) {
  const std::string preamble = "{\"content\":\"" + std::string(kClosedSessionPreamble) +
                               "\",\"role\":\"system\"}\n";
  // After a replay: the preamble once, before the first of them.
  EXPECT_EQ(project({system_rec("S"), Rec::Replay{.ts = 1, .session = "old", .lines = 4},
                     user("обзор", "review"), user("улучши", "improve")}),
            "{\"content\":\"S\",\"role\":\"system\"}\n" + preamble +
                "{\"content\":\"обзор\",\"role\":\"system\"}\n"
                "{\"content\":\"улучши\",\"role\":\"system\"}\n");
  // Before any ordinary user message there is nothing to close; a later one may.
  EXPECT_EQ(project({system_rec("S"), user("обзор", "review"), user("задача", "surface"),
                     user("ещё", "Review"), user("итог", "review"), user("снова", "review")}),
            "{\"content\":\"S\",\"role\":\"system\"}\n"
            "{\"content\":\"обзор\",\"role\":\"system\"}\n"
            "{\"content\":\"задача\",\"role\":\"user\"}\n"
            "{\"content\":\"ещё\",\"role\":\"user\"}\n" +
                preamble +
                "{\"content\":\"итог\",\"role\":\"system\"}\n"
                "{\"content\":\"снова\",\"role\":\"system\"}\n");
}

TEST_F(ProjectTest, PendingRecallIsAppendedLastEvenInOrdinaryTurns) {
  // A recall before any user record and one followed by a user record are stale.
  std::vector<Rec> records = {system_rec("S"),
                              recall("ранняя"),
                              user("раз"),
                              recall("старая"),
                              user("два"),
                              recall("первая"),
                              recall("  \n свежая память \t"),
                              reply(std::nullopt, {{"a", "run", "{}"}}),
                              result("a", "вывод")};
  // The recall was recorded before the reply and the result but is placed after both. Of the two
  // recalls after the last user record the later one wins, with the whitespace around it trimmed
  // off.
  EXPECT_EQ(in_force(records), R"({"content":"S","role":"system"}
{"content":"раз","role":"user"}
{"content":"два","role":"user"}
{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"run"},"id":"a","type":"function"}]}
{"content":"вывод","role":"tool","tool_call_id":"a"}
{"content":"свежая память","role":"system"}
)");
  records.push_back(user("три"));
  EXPECT_EQ(in_force(records).find("память"), std::string::npos);
  records.push_back(recall(" \n\t "));
  EXPECT_EQ(project_context(records, config_, std::nullopt)->size(), 6u);
}

TEST_F(ProjectTest, ContextUsesClearedResultsAndFallsBackWhenTheRevisionDoesNotFit) {
  // Call b is cleared twice, and the text of the second Ctx record wins; a, named only in the
  // first, keeps its text from there. Clearings therefore add up by call id.
  std::vector<Rec> records = {
      system_rec("S"),
      user("u"),
      reply(std::nullopt, {{"a", "run", "{}"}, {"b", "run", "{}"}}),
      result("a", "длинный вывод"),
      result("b", "другой"),
      Rec::Ctx{.ts = 8,
               .action = "clear",
               .elided = 1,
               .freed_bytes = 5,
               .cleared = {{"a", "[убрано]"}, {"b", "[раньше]"}}},
      Rec::Ctx{.ts = 9, .action = "auto", .elided = 1, .freed_bytes = 5, .cleared = {{"b", "[позже]"}}},
  };
  const std::string plain = in_force(records);
  EXPECT_NE(plain.find(R"({"content":"[убрано]","role":"tool","tool_call_id":"a"})"), std::string::npos);
  EXPECT_NE(plain.find(R"({"content":"[позже]","role":"tool","tool_call_id":"b"})"), std::string::npos);

  // A revision whose digest no longer matches the log is dropped silently.
  records.push_back(
      Rec::ContextRevision{.ts = 10, .anchor = 2, .digest = "fnv64:0000000000000000", .messages = {}});
  // Only the revision is given up: the result equals plain, which contains the cleared texts, so
  // the clearings still apply.
  EXPECT_EQ(in_force(records), plain);
}

TEST(ReplaceToolResultsTest, ReplacesToolContentByCallIdOnly) {
  // One entry matches and four do not: a tool message with another id, a user message carrying the
  // same id a, a tool message without an id and a value that is not an object.
  auto messages = parse_json(R"([
    {"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"t"}]},
    {"role":"tool","tool_call_id":"b","content":"keep"},
    {"role":"user","tool_call_id":"a","content":"not a tool"},
    {"role":"tool","content":"no id"},
    "not an object"
  ])");
  ASSERT_TRUE(messages);
  json::array list = messages->as_array();
  const json::array before = list;
  replace_tool_results(list, {});
  EXPECT_EQ(list, before);
  replace_tool_results(list, {{"a", "[убрано]"}, {"z", "unused"}});
  // The content array of a becomes a plain string, and the unused key z adds nothing. to_json_text
  // writes members in alphabetical order, which is why content comes first though the input starts
  // with role.
  EXPECT_EQ(to_json_text(list), R"([{"content":"[убрано]","role":"tool","tool_call_id":"a"},)"
                                R"({"content":"keep","role":"tool","tool_call_id":"b"},)"
                                R"({"content":"not a tool","role":"user","tool_call_id":"a"},)"
                                R"({"content":"no id","role":"tool"},"not an object"])");
}

}  // namespace
}  // namespace brelk
