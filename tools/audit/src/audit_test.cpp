/*
 * Tests audit_report on records built in memory, then the built executable on transcripts in a
 * temporary directory. The helpers make assistant records and tool results that the report joins
 * by call id, so the ids in a test decide which call gets which outcome. Reports are mostly
 * compared as whole texts, which pins the wording and the order of lines as well as the counts.
 */
#include "audit.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/unicode.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

// One such record is one turn in the report, however many calls it carries.
Rec calls(std::vector<Call> c) { return answer(std::nullopt, 103, std::move(c)); }
// The default size and time are what appear as "10 Б, 5 мс" in the expected lines.
Rec result(std::string id, std::int32_t exit, std::vector<std::string> argv = {},
           std::uint64_t bytes = 10, std::uint64_t ms = 5) {
  return Rec::ToolResult{.ts = 1,
                         .call_id = std::move(id),
                         .tool = "t",
                         .argv = std::move(argv),
                         .exit = exit,
                         .bytes = bytes,
                         .ms = ms};
}

TEST(AuditReport, NumbersEveryCallInOrderWithOutcomeAndRepeats) {
  // Two records with calls and one text answer make three turns. Call "c" repeats "a" under
  // another id, "b" exits with 1 and shows its recorded argv instead of "{}", and "d" never gets a
  // result. The line feeds in the user's text and in argv must come out as spaces. The "1 ходов"
  // at the end is the done record's own figure, not the counted three.
  std::vector<Rec> records = {
      meta(),
      user("найди\nошибку"),
      calls({Call{"a", "run", R"({"command":"ls -la"})"}, Call{"b", "grep", "{}"}}),
      result("a", 0, {}, 120, 15),
      result("b", 1, {"grep", "-n", "foo\nbar"}, 0, 3),
      Rec::Steer{.ts = 1, .from = "human", .via = "steer", .text = "быстрее"},
      calls({Call{"c", "run", R"({"command":"ls -la"})"}, Call{"d", "ctx", "{}"}}),
      result("c", 0),
      answer("готово"),
      done("ok"),
  };
  EXPECT_EQ(audit_report("1-2", records),
            "сессия 1-2\n"
            "записей 10 · ходов 3 · вызовов 4 · с ненулевым кодом 1 · без результата 1 · "
            "повторов 1\n"
            "итог: ok\n"
            "тулы: run 2, ctx 1, grep 1\n"
            "\n"
            "таймлайн:\n"
            "   · пользователь (cli): найди ошибку\n"
            "1. [ход 1] run: {\"command\":\"ls -la\"} → код 0, 120 Б, 15 мс\n"
            "2. [ход 1] grep: grep -n foo bar → код 1, 0 Б, 3 мс\n"
            "   · steer от human: быстрее\n"
            "3. [ход 2] run: {\"command\":\"ls -la\"} → код 0, 10 Б, 5 мс (повтор №1)\n"
            "4. [ход 2] ctx: {} → нет результата\n"
            "   · конец прогона: ok (1 ходов)\n");
}

// A meta record is counted but gives no timeline line, and without a done record the session reads
// as unfinished.
TEST(AuditReport, EmptyAndUnfinishedSessions) {
  EXPECT_EQ(audit_report("x", {meta()}),
            "сессия x\nзаписей 1 · ходов 0 · вызовов 0 · с ненулевым кодом 0 · без результата 0 "
            "· повторов 0\nитог: не закончена\n\nтаймлайн:\n(записей о ходах нет)\n");
}

TEST(AuditReport, LongTimelinesKeepBothEndsAndTheirNumbers) {
  std::vector<Rec> records = {meta()};
  // The letter takes two bytes in UTF-8, so a limit applied to bytes instead of characters would
  // show in the comparisons below.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "ж";
  // Each line keeps 160 characters of its arguments, so 3000 of them need at least 480000
  // characters, well above the default limit of 150000, and the middle has to be cut.
  for (int i = 1; i <= 3000; ++i) {
    std::string id = "c" + std::to_string(i);
    records.push_back(calls({Call{id, "run", wide + std::to_string(i)}}));
    records.push_back(result(id, 0, {}));
  }
  AuditLimits limits;
  std::string report = audit_report("big", records, limits);
  EXPECT_LE(count_chars(report), limits.max_chars);
  // Lines are clipped to their limit.
  std::size_t line_start = report.find("\n1. ");
  ASSERT_NE(line_start, std::string::npos);
  // Skips the line feed that was part of the search and stops before the one ending the line.
  std::string first = report.substr(line_start + 1, report.find('\n', line_start + 1) - line_start - 1);
  EXPECT_EQ(first, "1. [ход 1] run: " + clip_chars(wide, 160) + " → код 0, 10 Б, 5 мс");
  // The name is not shortened on its own as the arguments are, so only the limit for the whole
  // line cuts it.
  std::string long_name(300, 'n');
  std::string clipped = audit_report("s", {calls({Call{"z", long_name, "{}"}})});
  std::string line = clipped.substr(clipped.find("1. "));
  EXPECT_EQ(line, clip_chars("1. [ход 1] " + long_name, limits.line_chars) + "\n");
  // 240 characters, the ellipsis that clipping adds and the line feed.
  EXPECT_EQ(count_chars(line), limits.line_chars + 2);
  // The gap names the calls it leaves out; the last call keeps its number.
  std::size_t gap = report.find("… пропущено строк таймлайна: ");
  ASSERT_NE(gap, std::string::npos);
  EXPECT_NE(report.find("\n3000. [ход 3000] run: "), std::string::npos);
  std::string gap_line = report.substr(gap, report.find('\n', gap) - gap);
  // Counts call numbers upward while their lines stand before the gap. A line after the gap or an
  // absent one (npos) ends the loop, so the next number must be the first one that the gap names.
  std::size_t kept_head = 0;
  while (report.find("\n" + std::to_string(kept_head + 1) + ". ") < gap) ++kept_head;
  EXPECT_NE(gap_line.find(", вызовы №" + std::to_string(kept_head + 1) + "–№"), std::string::npos)
      << gap_line;

  // Small limits, exact layout.
  std::vector<Rec> few = {meta()};
  for (int i = 1; i <= 6; ++i) {
    std::string id = std::to_string(i);
    few.push_back(calls({Call{id, "t", "x" + id}}));
  }
  // This limit is large enough for all six lines. The header does not depend on the limit, so its
  // length can be measured here and used to set the exact limit below and to strip it from the cut
  // report.
  std::string head = audit_report("s", few, {.max_chars = 10000, .line_chars = 240});
  std::string header = head.substr(0, head.find("таймлайн:\n") + std::string("таймлайн:\n").size());
  // Room for one line of 33 characters and its line feed at each end.
  std::size_t room = count_chars(header) + 200 + 2 * 34;
  // After the header and the reserved 200 characters, 68 remain. Half of that is 34, which one
  // line fills exactly, so calls 1 and 6 stay and four lines give way.
  std::string cut = audit_report("s", few, {.max_chars = room, .line_chars = 240});
  EXPECT_EQ(cut.substr(header.size()),
            "1. [ход 1] t: x1 → нет результата\n"
            "… пропущено строк таймлайна: 4, вызовы №2–№5 …\n"
            "6. [ход 6] t: x6 → нет результата\n")
      << cut;
}

// The second transcript replays five lines of the first. The files hold ten lines together, but
// eight records are counted after expansion. Turns and calls are numbered on across the join, so
// "grep" is call 2 in turn 2, and the outcome is the one recorded in the replayed part.
TEST(AuditTool, PrintsTheTimelineOfATranscriptWithItsPrefix) {
  TempDir dir;
  write_transcript(dir.path() / "1-1.jsonl",
                   {meta(), user("q"), calls({Call{"a", "run", "{}"}}), result("a", 2), done("ok")});
  write_transcript(dir.path() / "1-1-review.jsonl",
                   {meta(), Rec::Replay{.ts = 1, .session = "1-1", .lines = 5}, user("ревью", 7),
                    calls({Call{"b", "grep", "{}"}}), result("b", 0)});
  auto r = run_child({BRELK_AUDIT_EXE, (dir.path() / "1-1-review.jsonl").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "сессия 1-1-review\n"
            "записей 8 · ходов 2 · вызовов 2 · с ненулевым кодом 1 · без результата 0 · "
            "повторов 0\n"
            "итог: ok\n"
            "тулы: grep 1, run 1\n"
            "\n"
            "таймлайн:\n"
            "   · пользователь (cli): q\n"
            "1. [ход 1] run: {} → код 2, 10 Б, 5 мс\n"
            "   · конец прогона: ok (1 ходов)\n"
            "   · пользователь (cli): ревью\n"
            "2. [ход 2] grep: {} → код 0, 10 Б, 5 мс\n");
}

TEST(AuditTool, HelpAndRefusals) {
  auto help = run_child({BRELK_AUDIT_EXE, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, kAuditHelp);
  // The registry describes a tool by its first two lines; standard input is
  // not asked for.
  EXPECT_EQ(help.out.find("stdin"), std::string::npos);

  // A wrong argument count exits with 2 and an absent transcript with 1; in the second case
  // standard output must stay empty.
  auto none = run_child({BRELK_AUDIT_EXE});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "использование: audit <транскрипт.jsonl>\n");
  auto missing = run_child({BRELK_AUDIT_EXE, "/nonexistent/9-9.jsonl"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "audit: транскрипта нет: /nonexistent/9-9.jsonl\n");
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace brelk
