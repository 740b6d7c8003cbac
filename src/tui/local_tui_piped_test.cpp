// `tui-local` with standard input from a pipe: the real program against the
// scripted model server.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log/rec.h"
#include "tests/support/tui/tui_local_home.h"
#include "tui/local_tui.h"

namespace brelk {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::ModelServer;
using ::testing::Not;
using testing::TuiLocalHome;

// The text goes into the JSON string unescaped, so callers pass only text without quotes,
// backslashes or line feeds. The doubled braces are fmt's way of printing single ones.
std::string text_reply(const std::string& text) {
  return fmt::format(R"({{"kind": "text", "content": "{}"}})", text);
}

std::string error_line(std::string_view message) { return "Error: " + debug_quoted(message) + "\n"; }

// Five of the nine lines before "/q" become turns, so five replies are scripted. The empty line,
// "/reasoning" and "/help" start none, and "/q" ends the program before the last line is read.
TEST(TuiLocalPiped, EachMessageLineIsATurnAndCommandsAreNot) {
  ModelServer server("[" + text_reply("раз") + "," + text_reply("два") + "," + text_reply("три") + "," +
                     text_reply("четыре") + "," + text_reply("пять") + "]");
  TuiLocalHome home(server);
  auto r = home.piped(
      "  привет  \n\n/reasoning\n/memory\n  /help\n/compact\n/compact  только тесты \n/compactX\n/q\nне дойдёт\n",
      {"--session", "7-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string compact = compact_instruction_text("/compact");
  // Outer spaces are gone from "привет" and from the instruction after "/compact", while "/memory"
  // reaches the model as plain text in this mode.
  EXPECT_THAT(testing::user_texts(home.records("7-1")),
              ElementsAre("привет", "/memory", compact, compact + "только тесты", "/compactX"));
  for (const Rec& rec : home.records("7-1")) {
    if (const auto* u = rec.get_if<Rec::User>()) {
      EXPECT_EQ(u->source, "tui");
    }
  }
  // One request per turn shows that the lines handled locally never reached the server.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_NE(r.out.find(std::string(kLocalTuiHelp) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("раз\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("сессия 7-1"), std::string::npos) << "no session line without /new";
}

TEST(TuiLocalPiped, TheCleanUpRequestIsSentAsIs) {
  ModelServer server("[" + text_reply("убрано") + "]");
  TuiLocalHome home(server);
  auto r = home.piped("/compact\n", {"--session", "7-2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto texts = testing::user_texts(home.records("7-2"));
  ASSERT_EQ(texts.size(), 1u);
  // The size counts UTF-8 bytes, in which a Cyrillic letter takes two, so it is larger than the
  // number of characters.
  EXPECT_EQ(texts[0].size(), 396u);
  EXPECT_TRUE(texts[0].ends_with("Дополнительная инструкция: "));
  const auto body = server.requests().at(0).json_body();
  const auto& messages = body.at("messages").as_array();
  // The last message sent to the model must equal the user record in the transcript, trailing
  // space included.
  EXPECT_EQ(messages.back().at("content"), texts[0].c_str());
}

// After /new the old transcript's lock is free at once, and only the new
// session is handed to the review hook at the end.
TEST(TuiLocalPiped, NewSessionFreesTheOldLockAndIsTheOneReviewed) {
  // Replies are used in order: the first turn takes one, the second takes the tool call and the
  // text after it, and the review takes the last. With -n flock does not wait, and with -E 9 a
  // held lock gives code 9, so "свободен" and code 0 appear only if the lock is free while the
  // program still runs.
  ModelServer server(R"([
    {"kind": "text", "content": "первая"},
    {"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "flock -n -E 9 data/sessions/8-1.lock echo свободен; echo код $?"}}]},
    {"kind": "text", "content": "вторая"},
    {"kind": "text", "content": "ревью"}
  ])");
  TuiLocalHome home(server, "review_min_turns = 1\n");
  // The probe names the lock file by a relative path, which resolves only when the program runs in
  // the home directory.
  home.options.cwd = home.dir();
  auto r = home.piped("первый\n/new\nвторой\n", {"--session", "8-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The detached review ends by itself; it is waited for so that it does not
  // outlive the home it writes into, and so that its own transcript is there
  // or not before the sessions are counted.
  const auto at = r.err.find(": pid ");
  ASSERT_NE(at, std::string::npos) << r.err;
  // ": pid " is six bytes long, so the number starts at at + 6, and stol stops at the first
  // character after the digits.
  const long pid = std::stol(r.err.substr(at + 6));
  // The body is empty because the waiting happens in the condition, which is tried at most 13
  // times.
  for (int tries = 0; !testing::wait_process_gone(pid) && tries < 12; ++tries) {
  }
  std::vector<std::string> ids;
  const auto all = home.session_ids();
  for (const std::string& id : all) {
    // An id is dropped when it is the review id of some other listed session, so the count below
    // is two whether or not the review has written its transcript.
    const bool review = std::any_of(all.begin(), all.end(), [&](const std::string& other) {
      return review_session_id(other) == id;
    });
    if (!review) ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 2u) << r.out;
  // The listing order is not relied on: whichever id is not "8-1" is the session that /new made.
  const std::string fresh = ids[0] == "8-1" ? ids[1] : ids[0];
  EXPECT_NE(r.out.find("сессия " + fresh + "\n"), std::string::npos) << r.out;
  EXPECT_THAT(testing::user_texts(home.records("8-1")), ElementsAre("первый"));
  EXPECT_THAT(testing::user_texts(home.records(fresh)), ElementsAre("второй"));
  // Without this flag the loop would pass even if the transcript held no tool result at all.
  bool probed = false;
  for (const Rec& rec : home.records(fresh)) {
    if (const auto* t = rec.get_if<Rec::ToolResult>()) {
      EXPECT_NE(t->body.text.find("свободен\nкод 0"), std::string::npos) << t->body.text;
      probed = true;
    }
  }
  EXPECT_TRUE(probed);
  EXPECT_NE(r.err.find("[brelk] ревью " + fresh + ": pid"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ревью 8-1"), std::string::npos) << r.err;
  EXPECT_THAT(all, Not(Contains(review_session_id("8-1"))));
}

TEST(TuiLocalPiped, AHeldTranscriptEndsWithTheLockError) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  // The log stays open in this process until the test ends, so the started program finds the
  // transcript held.
  auto held = open_session_log(home.sessions(), "9-1", "", std::nullopt);
  ASSERT_TRUE(held);
  auto r = home.piped("привет\n", {"--session", "9-1"});
  EXPECT_EQ(r.exit_code, 1);
  // A second open fails here as well, and its message gives the exact text to expect from the
  // program, so the wording is not repeated in the test.
  auto again = open_session_log(home.sessions(), "9-1", "", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(r.err, error_line(again.error().message()));
  EXPECT_TRUE(server.requests().empty());
}

TEST(TuiLocalPiped, StartUpErrors) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  auto unknown = home.piped("", {"--detach"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(unknown.err.starts_with("Error: ")) << unknown.err;

  // This changes the options for each later run from this home, so the unknown-option case has to
  // come first.
  home.options.env.erase("BRELK_API_KEY");
  auto no_key = home.piped("привет\n");
  EXPECT_EQ(no_key.exit_code, 1);
  EXPECT_TRUE(no_key.err.starts_with("Error: ")) << no_key.err;
  EXPECT_TRUE(home.session_ids().empty()) << "nothing starts without a key";
}

TEST(TuiLocalPiped, EndOfInputWithoutLinesEndsCleanly) {
  ModelServer server("[]");
  TuiLocalHome home(server);
  // An empty line and one of spaces both count as no message, so the program reaches the end of
  // input without a single turn.
  auto r = home.piped("\n  \n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace brelk
