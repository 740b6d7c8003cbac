/*
 * Checks the conversation made from a transcript by writing small files and comparing the result
 * as text. The helpers build records with fixed timestamps and counts, serialize_rec turns them
 * into lines, and rendered prints the messages through transcript_message_json, so reading and
 * JSON output are tested together. A table covers record kinds, damaged lines and usage counts;
 * separate tests cover the wording for a review without text and paths that are not regular files.
 */
#include "log/session_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "base/json_write.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// A complete line. Cases that need an unfinished or CR LF ending call serialize_rec directly and
// add their own.
std::string line(const Rec& rec) { return serialize_rec(rec) + "\n"; }

Rec user(std::string text, std::uint64_t ts = 2) {
  return Rec::User{.ts = ts, .text = std::move(text), .source = "surface"};
}
// A reply without text is passed as std::nullopt and shows as "content":null, unlike an empty
// string, which would show as "".
Rec answer(std::optional<std::string> text, std::vector<Call> calls = {}) {
  return Rec::Assistant{.ts = 3, .text = std::move(text), .tool_calls = std::move(calls)};
}
// Only the input and output counts vary, so they alone tell which of two usage records ended up on
// a message; the other three are always 1, 2 and 7.
Rec usage(std::uint64_t in, std::uint64_t out) {
  return Rec::Usage{.ts = 4,
                    .in_tok = in,
                    .cached_tok = 1,
                    .out_tok = out,
                    .cost_micro = 7,
                    .reason_tok = 2};
}
Rec review(std::uint64_t turns, std::string text = "") {
  return Rec::Review{.ts = 5, .review_id = "1-2-review", .turns = turns, .text = std::move(text)};
}

// The messages as the history reply writes them, one compact object a line.
std::string rendered(const std::vector<ConversationMessage>& messages) {
  // The expected texts list keys in sorted order, as to_json_text writes them, not in the order
  // transcript_message_json sets them. Each message ends in a line feed, so no messages give an
  // empty string.
  std::string out;
  for (const auto& m : messages) out += to_json_text(transcript_message_json(m)) + "\n";
  return out;
}

struct Case {
  const char* name;
  std::string file;
  bool recalls;
  std::string expected;  // rendered messages, or "error: <message prefix>"
};

TEST(SummarizeSessionLog, TurnsEachTranscriptIntoItsConversation) {
  // Gives no message but takes up a line, so the record after it in a case has seq 2.
  const std::string meta = line(Rec::Meta{.ts = 1});
  // Stops inside a key, so it never parses; the cases differ only in whether a line feed follows
  // it and where it stands.
  const std::string cut = R"({"kind":"user","ts":9,"te)";
  const std::vector<Case> cases = {
      {"empty file", "", false, ""},
      {"blank lines only", "\n  \n\r\n", false, ""},
      {"meta, user, assistant", meta + line(user("привет")) + line(answer("здравствуйте")), false,
       R"({"content":"привет","role":"user","seq":2,"source":"surface","ts":2}
{"content":"здравствуйте","role":"assistant","seq":3,"ts":3}
)"},
      {"blank lines count as lines", "\n" + meta + "   \n\n" + line(user("a")), false,
       R"({"content":"a","role":"user","seq":5,"source":"surface","ts":2}
)"},
      {"CR before LF is dropped",
       serialize_rec(user("a")) + "\r\n" + serialize_rec(answer("b")) + "\r\n", false,
       R"({"content":"a","role":"user","seq":1,"source":"surface","ts":2}
{"content":"b","role":"assistant","seq":2,"ts":3}
)"},
      {"cut last line without LF is passed over", meta + line(user("a")) + cut, false,
       R"({"content":"a","role":"user","seq":2,"source":"surface","ts":2}
)"},
      {"a whole last record without LF is read", meta + serialize_rec(user("a")), false,
       R"({"content":"a","role":"user","seq":2,"source":"surface","ts":2}
)"},
      {"cut last line with LF is an error", meta + line(user("a")) + cut + "\n", false,
       "error: invalid JSONL record at physical line 3: "},
      {"cut line in the middle is an error", meta + cut + "\n" + line(user("a")), false,
       "error: invalid JSONL record at physical line 2: "},
      {"unterminated last line that is not UTF-8 is passed over",
       line(user("a")) + "{\"kind\":\"user\",\"text\":\"\xd0", false,
       R"({"content":"a","role":"user","seq":1,"source":"surface","ts":2}
)"},
      {"complete line that is not UTF-8 is an error",
       line(user("a")) + "{\"kind\":\"user\",\"text\":\"\xff\"}\n", false,
       "error: файл не в кодировке UTF-8"},
      {"usage before any assistant is ignored", meta + line(usage(10, 20)) + line(user("a")), false,
       R"({"content":"a","role":"user","seq":3,"source":"surface","ts":2}
)"},
      {"the second usage replaces the first, past a tool result",
       line(answer(std::nullopt, {{"c1", "ls", "{}"}})) + line(usage(10, 20)) +
           line(Rec::ToolResult{.ts = 6,
                                .call_id = "c1",
                                .tool = "ls",
                                .argv = {"-l", "x"},
                                .exit = 0,
                                .bytes = 3,
                                .ms = 12,
                                .body = {"out"}}) +
           line(usage(30, 40)),
       false,
       R"({"content":null,"role":"assistant","seq":1,"tool_calls":[{"function":{"arguments":"{}","name":"ls"},"id":"c1","type":"function"}],"ts":3,"usage":{"cached_tok":1,"cost_micro":7,"in_tok":30,"out_tok":40,"reason_tok":2}}
{"argv":["-l","x"],"content":"out","exit":0,"ms":12,"name":"ls","role":"tool","seq":3,"tool_call_id":"c1","ts":6}
)"},
      {"usage goes to the latest assistant only",
       line(answer("one")) + line(usage(1, 1)) + line(answer("two")) + line(usage(2, 2)), false,
       R"({"content":"one","role":"assistant","seq":1,"ts":3,"usage":{"cached_tok":1,"cost_micro":7,"in_tok":1,"out_tok":1,"reason_tok":2}}
{"content":"two","role":"assistant","seq":3,"ts":3,"usage":{"cached_tok":1,"cost_micro":7,"in_tok":2,"out_tok":2,"reason_tok":2}}
)"},
      {"reasoning and a failed tool with an attachment",
       line(Rec::Assistant{.ts = 3, .text = "t", .reasoning = "why"}) +
           line(Rec::ToolResult{.ts = 6,
                                .call_id = "c9",
                                .tool = "shot",
                                .argv = {},
                                .exit = -1,
                                .bytes = 0,
                                .ms = 0,
                                .body = {""},
                                .parts = {{.kind = "image",
                                           .path = "a/b.png",
                                           .mime = "image/png",
                                           .bytes = 5,
                                           .width = 2,
                                           .height = 3}}}),
       false,
       R"({"content":"t","reasoning":"why","role":"assistant","seq":1,"ts":3}
{"argv":[],"content":"","exit":-1,"ms":0,"name":"shot","parts":[{"bytes":5,"height":3,"kind":"image","mime":"image/png","path":"a/b.png","width":2}],"role":"tool","seq":2,"tool_call_id":"c9","ts":6}
)"},
      {"user with parts",
       line(Rec::User{.ts = 2,
                      .text = "см.",
                      .source = "surface",
                      .parts = {{.kind = "file", .path = "x.txt", .mime = "text/plain", .bytes = 1}}}),
       false,
       R"({"content":"см.","parts":[{"bytes":1,"height":0,"kind":"file","mime":"text/plain","path":"x.txt","width":0}],"role":"user","seq":1,"source":"surface","ts":2}
)"},
      {"steer from a human is a user message",
       line(Rec::Steer{.ts = 8, .from = "human", .via = "steer", .text = "стоп"}), false,
       R"({"content":"стоп","from":"human","role":"user","seq":1,"source":"human","ts":8,"via":"steer"}
)"},
      {"recalls left out", line(Rec::Recall{.ts = 7, .text = "помню"}), false, ""},
      {"recalls on request", line(Rec::Recall{.ts = 7, .text = "помню"}), true,
       R"({"content":"помню","role":"recall","seq":1,"ts":7}
)"},
      {"kinds without a message",
       meta + line(Rec::System{.ts = 1, .text = "s"}) + line(Rec::Ctx{.ts = 1, .action = "auto"}) +
           line(Rec::ContextNotice{.ts = 1, .text = "n"}) + line(Rec::Started{.ts = 1, .pid = 5}) +
           line(Rec::Done{.ts = 1, .status = "ok", .turns = 0}),
       true, ""},
      {"a stopped reply stands where its run ended, marked, and takes no usage",
       line(answer("готово")) +
           line(Rec::Done{.ts = 4,
                          .status = "error",
                          .turns = 1,
                          .partial_text = "Полови",
                          .partial_reasoning = "думаю"}) +
           line(usage(9, 0)) +
           line(Rec::Done{.ts = 6, .status = "error", .turns = 1, .partial_text = "только текст"}),
       false,
       R"({"content":"готово","role":"assistant","seq":1,"ts":3,"usage":{"cached_tok":1,"cost_micro":7,"in_tok":9,"out_tok":0,"reason_tok":2}}
{"content":"Полови","reasoning":"думаю","role":"assistant","seq":2,"stopped":true,"ts":4}
{"content":"только текст","role":"assistant","seq":4,"stopped":true,"ts":6}
)"},
      {"review with its text", line(review(3, "всё хорошо")), false,
       R"({"content":"всё хорошо","role":"review","seq":1,"ts":5}
)"},
  };
  TempDir dir;
  // All cases share one path, so each write has to replace the file the previous case left; the
  // trace names the case in a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / "1-1.jsonl";
    ASSERT_TRUE(write_file(path, c.file));
    auto messages = summarize_session_log(path, c.recalls);
    const std::string error_mark = "error: ";
    // Tells the two kinds of expectation apart. An empty expected text is not an error: it asks
    // for a successful read with no messages.
    if (c.expected.starts_with(error_mark)) {
      ASSERT_FALSE(messages);
      // Only the start of the message is compared, up to the line number, so the parser's own
      // wording and the advice after it can change freely.
      EXPECT_TRUE(messages.error().message().starts_with(c.expected.substr(error_mark.size())))
          << messages.error().message();
    } else {
      ASSERT_TRUE(messages) << messages.error().message();
      EXPECT_EQ(rendered(*messages), c.expected);
    }
  }
}

TEST(SummarizeSessionLog, MarksAReviewWithoutTextByItsTurns) {
  // The Russian noun follows the number's last digits: 1 and 21 take "ход", 2, 22 and 104 take
  // "хода", while 5, 11 and 12 take "ходов". 11 and 12 are there because a rule based on the last
  // digit alone would get them wrong.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {1, "саморевью · 1 ход"},     {2, "саморевью · 2 хода"},     {5, "саморевью · 5 ходов"},
      {11, "саморевью · 11 ходов"}, {12, "саморевью · 12 ходов"},  {21, "саморевью · 21 ход"},
      {22, "саморевью · 22 хода"},  {104, "саморевью · 104 хода"},
  };
  TempDir dir;
  auto path = dir.path() / "1-1.jsonl";
  for (const auto& [turns, marker] : cases) {
    // The record's text is empty, which is what makes the summary fall back to the line built from
    // the turns.
    ASSERT_TRUE(write_file(path, line(review(turns))));
    auto messages = summarize_session_log(path, false);
    ASSERT_TRUE(messages);
    // Stops the test here on a wrong count, since the next line indexes the first message.
    ASSERT_EQ(messages->size(), 1u);
    // The content is optional; an unset one compares unequal to the string, so this also checks
    // that it is present.
    EXPECT_EQ((*messages)[0].content, marker);
  }
}

TEST(SummarizeSessionLog, NoRegularFileGivesNoMessages) {
  TempDir dir;
  // A directory with a transcript's name: it exists but is not a regular file, so it must give the
  // same empty success as a missing path, not a read error.
  ASSERT_TRUE(make_directories(dir.path() / "2-2.jsonl"));
  for (auto path : {dir.path() / "missing.jsonl", dir.path() / "2-2.jsonl"}) {
    auto messages = summarize_session_log(path, true);
    ASSERT_TRUE(messages) << path;
    EXPECT_TRUE(messages->empty());
  }
}

}  // namespace
}  // namespace brelk
