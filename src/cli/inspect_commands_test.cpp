// The session inspection commands, through the real program.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/agents_command.h"
#include "cli/show_command.h"
#include "log/children.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

// A private home directory for one test. Transcripts and mail lie under data/, the directory that
// run() passes as BRELK_DATA_DIR, so the files a test writes are the ones the program reads.
struct Home {
  TempDir dir;
  std::filesystem::path sessions() const { return dir.path() / "data" / "sessions"; }
  std::filesystem::path mail() const { return dir.path() / "data" / "mail"; }
  std::filesystem::path log(const std::string& id) const { return sessions() / (id + ".jsonl"); }
  ChildResult run(std::vector<std::string> args, std::string stdin_text = "") const {
    ChildOptions o;
    o.env = {{"HOME", dir.path().string()},
             {"PATH", "/usr/bin:/bin"},
             {"BRELK_DATA_DIR", (dir.path() / "data").string()}};
    o.stdin_text = std::move(stdin_text);
    // args is a by-value copy, so the program's path can be put in front without changing the
    // caller's list.
    args.insert(args.begin(), brelk_exe());
    return run_child(args, o);
  }
};

Rec tool_result(std::string tool, std::uint64_t bytes) {
  return Rec::ToolResult{.ts = 1, .call_id = "c", .tool = std::move(tool), .bytes = bytes};
}

// The order of the arguments differs from the order of the fields: reason comes before cost here.
// An empty upstream stands for a turn that names none.
Rec usage_of(std::uint64_t in, std::uint64_t cached, std::uint64_t out, std::uint64_t reason,
             std::uint64_t cost, bool closed, std::string upstream) {
  return Rec::Usage{.ts = 1,
                    .in_tok = in,
                    .cached_tok = cached,
                    .out_tok = out,
                    .cost_micro = cost,
                    .upstream_id = std::move(upstream),
                    .reason_tok = reason,
                    .encrypted_reasoning = closed};
}

// Checks each total against hand-made records. Input is 100 + 200 + 300 = 600, output 5 + 6 + 7 =
// 18, reasoning 7 + 0 + 1 = 8, and only the second turn has cached tokens, so 2 of 3 ran without
// the cache. The cost, 12345 + 0 + 1 = 12346 millionths, prints as $0.0123. On the tie at 30 bytes
// the earlier tool, grep, is named, and the turn with an empty upstream does not count as a second
// one.
TEST(ShowReport, FullBlock) {
  std::vector<Rec> records = {meta(),
                              tool_result("run", 10),
                              tool_result("grep", 30),
                              tool_result("ctx", 30),
                              usage_of(100, 0, 5, 7, 12345, true, "up-a"),
                              usage_of(200, 50, 6, 0, 0, false, ""),
                              usage_of(300, 0, 7, 1, 1, false, "up-a")};
  EXPECT_EQ(show_report("1-2", "/s/1-2.jsonl", records),
            "сессия:  1-2\n"
            "файл:    /s/1-2.jsonl\n"
            "записей: 7\n"
            "тулов:   3\n"
            "макс. результат: 30 Б (grep)\n"
            "токены:  вход 600 (из них кеш 50), выход 18\n"
            "рассуж.: 8 токенов, ходов с закрытым рассуждением: 1\n"
            "кеш:     ходов без кеша 2 из 3\n"
            "апстрим: up-a\n"
            "цена:    $0.0123\n");
}

// A line appears only when there is something to report. Without tool results there is no largest
// result, and without usage records the cache, upstream and price lines are gone too. In the
// second case zero reasoning tokens suppress the reasoning line even though both turns are marked
// closed, and two different upstreams print as a count instead of a name.
TEST(ShowReport, OptionalLinesStayOut) {
  std::vector<Rec> bare = {meta(), user("x")};
  EXPECT_EQ(show_report("1-2", "p", bare),
            "сессия:  1-2\nфайл:    p\nзаписей: 2\nтулов:   0\n"
            "токены:  вход 0 (из них кеш 0), выход 0\n");
  std::vector<Rec> two = {usage_of(1, 1, 1, 0, 0, true, "a"), usage_of(1, 1, 1, 0, 0, true, "b")};
  EXPECT_EQ(show_report("1-2", "p", two),
            "сессия:  1-2\nфайл:    p\nзаписей: 2\nтулов:   0\n"
            "токены:  вход 2 (из них кеш 2), выход 2\n"
            "кеш:     ходов без кеша 0 из 2\n"
            "апстримы: 2 (роутер мог увести запрос)\n");
}

// The single record counted in the output is the meta line that the command has just written. Its
// time stamp varies from run to run, so the file is checked only before and after that number.
TEST(InspectCommands, ShowCreatesAMissingTranscript) {
  Home home;
  auto r = home.run({"show", "--session", "5-5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "сессия:  5-5\nфайл:    " + home.log("5-5").string() +
                       "\nзаписей: 1\nтулов:   0\nтокены:  вход 0 (из них кеш 0), выход 0\n");
  auto text = read_file(home.log("5-5"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"kind":"meta","ts":)")) << *text;
  EXPECT_TRUE(text->ends_with(R"(,"model":"","parent":""})"
                              "\n"))
      << *text;
}

// Three replayed lines cover the meta, "a" and "b" of session 1-1, so its later "c" must not
// appear. The output opens with the meta of 1-1, and the second session's own meta is left out.
TEST(InspectCommands, LogPrintsCanonicalLinesWithThePrefixExpanded) {
  Home home;
  write_transcript(home.log("1-1"), {meta(), user("a"), answer("b"), user("c")});
  write_transcript(home.log("1-2"),
                   {meta("", "свой"), Rec::Replay{.ts = 5, .session = "1-1", .lines = 3}, answer("x")},
                   // Stored with another member order: printed canonically.
                   R"({"ts":9,"kind":"done","turns":1,"status":"ok"})"
                   "\n");
  auto r = home.run({"log", "--session", "1-2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, lines_of({meta(), user("a"), answer("b"), answer("x"),
                             Rec::Done{.ts = 9, .status = "ok", .turns = 1}}));
  // A session without a transcript prints nothing here, whereas show creates the file.
  EXPECT_EQ(home.run({"log", "--session", "9-9"}).out, "");
}

// The last answer of 1-1 holds only a tool call and no text, so the result has to come from the
// answer before it. A session with no answer is not a failure: the exit code stays 0, standard
// output stays empty and the notice goes to standard error.
TEST(InspectCommands, ResultPrintsTheFinalTextOrANotice) {
  Home home;
  write_transcript(home.log("1-1"), {meta(), user("q"), answer("ответ\nвторая строка"),
                                     answer(std::nullopt, 104, {Call{"c", "run", "{}"}})});
  write_transcript(home.log("1-2"), {meta(), user("q")});
  // Explicit times 100 seconds apart make 1-2 the newest session; two files written back to back
  // might otherwise carry equal times.
  set_mtime(home.log("1-1"), 1700000000);
  set_mtime(home.log("1-2"), 1700000100);
  auto r = home.run({"result", "1-1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ответ\nвторая строка\n");
  EXPECT_EQ(r.err, "");
  r = home.run({"result", "--session", "1-1"});
  EXPECT_EQ(r.out, "ответ\nвторая строка\n");
  // The newest session.
  r = home.run({"result"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[brelk] у сессии 1-2 нет финального текста\n");
}

// Children are found in two ways: by a transcript whose meta names the parent, and by a pid file
// in the parent's mail, which is all that 2-3 has.
TEST(InspectCommands, AgentsListsChildrenWithStatesAndPreviews) {
  Home home;
  EXPECT_EQ(home.run({"agents", "--session", "1-1"}).out, "сессия: 1-1\n(детей нет)\n");
  write_transcript(home.log("2-1"), {meta("1-1"), user("x"), answer("два\n\n   слова"), done("ok")});
  write_transcript(home.log("2-2"), {meta("1-1"), user("x"), done("limit")});
  // This pid is 4194305, one above the largest limit Linux allows, so no live process can hold it
  // and the child must be reported as killed.
  ASSERT_TRUE(write_child_pid_file(home.mail(), "1-1", "2-3", (1u << 22) + 1));
  auto r = home.run({"agents", "--session", "1-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "сессия: 1-1\n"
            "2-1: готов — два слова\n"
            "2-2: неудача (limit)\n"
            "2-3: убит\n");
}

// The limit counts characters, not bytes: "я" takes two bytes in UTF-8, yet fifty pairs of letter
// and space survive. The trailing space stays because trimming happens before the cut.
TEST(AgentsPreview, CollapsesWhiteSpaceAndCutsAtAHundredCharacters) {
  EXPECT_EQ(final_text_preview("  a\n\n\t b  "), "a b");
  std::string hundred;
  for (int i = 0; i < 60; ++i) hundred += "я ";
  std::string want;
  for (int i = 0; i < 50; ++i) want += "я ";
  // Cut after collapsing: the hundredth character is a space.
  EXPECT_EQ(final_text_preview(hundred), want);
  EXPECT_EQ(final_text_preview(std::string(120, 'z')), std::string(100, 'z'));
}

// The error code overload makes a directory that cannot be opened give an empty list, so the size
// check in the test fails instead of an exception ending it.
std::vector<std::filesystem::path> mailbox_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Arguments are joined by one space and keep their own outer spaces, unlike text read from
// standard input.
TEST(InspectCommands, SteerWritesOneMailboxFile) {
  Home home;
  auto r = home.run({"steer", "--session", "4-4", " стоп,", "\"хватит\" "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[brelk] steer → 4-4\n");
  auto files = mailbox_files(home.mail() / "4-4" / "new");
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  // Offset 27 is the 20 characters in front plus the 7 of "-human-", and 5 is the length of
  // ".json"; what lies between varies from run to run.
  EXPECT_TRUE(name.ends_with("-human-" + name.substr(27, name.size() - 27 - 5) + ".json")) << name;
  EXPECT_EQ(name.substr(20, 7), "-human-") << name;
  auto text = read_file(files[0]);
  ASSERT_TRUE(text);
  auto tail = R"(,"from":"human","kind":"steer","text":" стоп, \"хватит\" "})";
  EXPECT_TRUE(text->starts_with(R"({"ts":)")) << *text;
  EXPECT_TRUE(text->ends_with(tail)) << *text;
  // Cuts out the number between the 6 characters of the opening and the known tail, so that it can
  // be checked for digits only.
  std::string ts = text->substr(6, text->size() - 6 - std::string(tail).size());
  EXPECT_FALSE(ts.empty());
  EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
}

TEST(InspectCommands, SteerTakesTrimmedStdinAndRefusesEmptyOrSessionless) {
  Home home;
  auto r = home.run({"steer", "--session", "4-5"}, "\n  из stdin \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto files = mailbox_files(home.mail() / "4-5" / "new");
  ASSERT_EQ(files.size(), 1u);
  auto text = read_file(files[0]);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with(R"(,"text":"из stdin"})")) << *text;

  // Both the argument and standard input are blank here, so there is no text to send from either.
  // The refusal must come before any mailbox directory is made.
  r = home.run({"steer", "--session", "4-6", " "}, " \n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"steer: пустое сообщение\"\n");
  EXPECT_FALSE(std::filesystem::exists(home.mail() / "4-6"));

  r = home.run({"steer", "текст"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: \"steer: нужен --session <ID>\"\n");
}

}  // namespace
}  // namespace brelk
