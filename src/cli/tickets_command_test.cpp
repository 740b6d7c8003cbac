// `brelk tickets` through the real program.
#include "cli/tickets_command.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/command_home.h"

namespace brelk {
namespace {

using testing::CommandHome;

// Builds a ticket file: a header between `---` lines, then a symptom section and a history
// section. The history line gives the tests something that must not leak into the symptom column.
// Values are inserted as they are, so `hits` and `weight` can hold text that is not a number.
std::string ticket(const std::string& status, const std::string& kind, const std::string& target,
                   const std::string& hits, const std::string& symptom,
                   const std::string& weight = "1") {
  return "---\nstatus: " + status + "\nkind: " + kind + "\ntarget: " + target +
         "\nfamily: чтение\nweight: " + weight + "\nhits: " + hits +
         "\n---\n## Симптом / что повторяется\n" + symptom + "\n## История\n- строка\n";
}

// Each test starts with an empty tickets directory, which the config written in `SetUp` names for
// the program under test.
class TicketsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_directories(dir()));
    ASSERT_TRUE(write_file(home.file(), "tickets_dir = \"" + dir().string() + "\"\n"));
  }
  std::filesystem::path dir() const { return home.dir() / "tickets"; }
  // The name is given without `.md`, the form in which the command prints it and matches prefixes.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file(dir() / (name + ".md"), text));
  }
  CommandHome home;
};

// The files are not written in the expected order. Tickets c and e tie on 3 hits and are settled
// by name, and the non-numeric hits of b rank last but are printed as stored. The closed ticket d
// has the most hits, so it is absent at first and leads once `--all` is given.
TEST_F(TicketsCommand, ListsOpenTicketsByHitsThenNameWithClippedSymptoms) {
  // 91 characters, two bytes each: clipped to 90 and the ellipsis.
  std::string long_symptom;
  for (int i = 0; i < 91; ++i) long_symptom += "ж";
  std::string clipped;
  for (int i = 0; i < 90; ++i) clipped += "ж";
  put("2026-01-03-c", ticket("open", "defect", "run", "3", "три"));
  put("2026-01-01-a", ticket("open", "harness", "harness", "12", long_symptom));
  put("2026-01-02-b", ticket("open", "workflow", "tui", "много", "слово"));
  put("2026-01-04-d", ticket("wontfix", "defect", "run", "50", "закрыт"));
  put("2026-01-05-e", ticket("open", "defect", "grep", "3", "тоже три"));

  auto r = home.run("tickets", {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "2026-01-01-a | open harness | harness | hits 12 | " + clipped +
                       "…\n"
                       "2026-01-03-c | open defect | run | hits 3 | три\n"
                       "2026-01-05-e | open defect | grep | hits 3 | тоже три\n"
                       "2026-01-02-b | open workflow | tui | hits много | слово\n");

  r = home.run("tickets", {"--all"});
  EXPECT_TRUE(r.out.starts_with("2026-01-04-d | wontfix defect | run | hits 50 | закрыт\n")) << r.out;
}

// Tickets a and c share weight "5", so hits decide between them: c with 2 comes before a with 1.
// Ticket b has the most hits but comes last, because the text "10" sorts below "3".
TEST_F(TicketsCommand, FlagsFilterOnTheTextOneAndWeightSortsAsText) {
  put("a", ticket("open", "defect", "run", "1", "s", "5"));
  put("b", ticket("open", "defect", "run", "9", "s", "10"));
  put("c", ticket("open", "defect", "run1", "2", "s", "5"));
  put("d", ticket("open", "defect", "run", "7", "s", "3"));

  // --target is a flag: the filter looks for "1" in the target.
  auto r = home.run("tickets", {"--target"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "c | open defect | run1 | hits 2 | s\n");
  // No kind here contains "1", so the filter leaves nothing; that is reported on the normal
  // output, not as an error.
  r = home.run("tickets", {"--kind"});
  EXPECT_EQ(r.out, "(нет тикетов)\n");

  // Weight text descending ("5" > "3" > "10"), then hits descending.
  r = home.run("tickets", {"--weight"});
  EXPECT_EQ(r.out,
            "c | open defect | run1 | hits 2 | s\n"
            "a | open defect | run | hits 1 | s\n"
            "d | open defect | run | hits 7 | s\n"
            "b | open defect | run | hits 9 | s\n");

  // The flag takes no value, so "tui" becomes the first positional word and is read as a
  // subcommand.
  r = home.run("tickets", {"--target", "tui"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: \"неизвестная подкоманда tickets: tui\"\n");
}

// The three texts share one word in different letter case, and two names share the prefix
// "2026-02", so both ways of being ambiguous can be tested.
TEST_F(TicketsCommand, ShowTriesTheNamePrefixBeforeSearching) {
  const std::string a = ticket("open", "defect", "run", "1", "Сломан ПОИСК");
  const std::string b = ticket("wontfix", "defect", "grep", "1", "поиск медленный");
  const std::string c = ticket("open", "opportunity", "tui", "1", "ещё поиск");
  put("2026-02-01-search", a);
  put("2026-02-02-slow", b);
  put("2026-03-01-tui", c);

  auto r = home.run("tickets", {"show", "2026-02-01"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, a);
  // Ticket b is closed and is shown without `--all`. `--full` only adds the line with the path;
  // the text after it is the same.
  r = home.run("tickets", {"show", "2026-02-02", "--full"});
  EXPECT_EQ(r.out, "# " + (dir() / "2026-02-02-slow.md").string() + "\n" + b);
  // No name starts with it: found in one ticket's text.
  r = home.run("tickets", {"show", "медленный"});
  EXPECT_EQ(r.out, b);
  // No name starts with "tui"; the search finds the one that holds it.
  r = home.run("tickets", {"show", "tui"});
  EXPECT_EQ(r.out, c);

  // The search ignores letter case for Cyrillic as well, so "ПОИСК" in a is found, and the closed
  // b counts too. With three matches the list goes to the output and only the error names their
  // number.
  r = home.run("tickets", {"show", "поиск"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "2026-02-01-search | open | run\n2026-02-02-slow | wontfix | grep\n"
            "2026-03-01-tui | open | tui\n");
  EXPECT_EQ(r.err, "Error: \"под «поиск» подходит 3 тикетов — уточни\"\n");
  // A prefix shared by two names lists them, without searching texts.
  r = home.run("tickets", {"show", "2026-02"});
  EXPECT_EQ(r.err, "Error: \"под «2026-02» подходит 2 тикетов — уточни\"\n");

  r = home.run("tickets", {"show", "нигде"});
  EXPECT_EQ(r.err, "Error: \"тикет не найден: нигде\"\n");
  r = home.run("tickets", {"show"});
  EXPECT_EQ(r.err, "Error: \"нужно имя тикета (можно префикс)\"\n");
}

// Ticket c matches but is closed, and d has 9 hits but lacks the word, so the first search returns
// b and a, by hits.
TEST_F(TicketsCommand, GrepFindsOpenTicketsByHitsIgnoringFilters) {
  std::string long_symptom;
  for (int i = 0; i < 101; ++i) long_symptom += "я";
  std::string clipped;
  for (int i = 0; i < 100; ++i) clipped += "я";
  put("a", ticket("open", "defect", "run", "2", "ПОИСК " + long_symptom));
  put("b", ticket("open", "defect", "grep", "8", "поиск"));
  put("c", ticket("wontfix", "defect", "grep", "9", "поиск"));
  put("d", ticket("open", "defect", "grep", "9", "другое"));

  // `--target` has no effect on a search, and "ignored" is merely a third word after the needle.
  auto r = home.run("tickets", {"grep", "Поиск", "--target", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The limit of 100 characters covers the word and the space before the run of letters: 6 + 94.
  // Each of those letters takes two bytes in UTF-8, hence 94 * 2 bytes of `clipped`.
  EXPECT_EQ(r.out,
            "b | open defect | hits 8 | поиск\n"
            "a | open defect | hits 2 | ПОИСК " +
                clipped.substr(0, 94 * 2) + "…\n");
  r = home.run("tickets", {"grep", "поиск", "--all"});
  EXPECT_TRUE(r.out.starts_with("c | wontfix defect | hits 9 | поиск\n")) << r.out;
  // Finding nothing is a notice on the output, whereas the missing needle below is an error.
  r = home.run("tickets", {"grep", "нет-такого"});
  EXPECT_EQ(r.out, "(нет совпадений)\n");
  r = home.run("tickets", {"grep"});
  EXPECT_EQ(r.err, "Error: \"нужно что искать\"\n");
}

TEST_F(TicketsCommand, StatsCountOpenTicketsPerTarget) {
  // With no tickets the totals and the heading are still printed, with no rows below.
  auto r = home.run("tickets", {"stats"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "всего 0 | открытых 0 | закрытых 0\n\nоткрытые по target:\n");

  put("a", ticket("open", "defect", "run", "1", "s"));
  put("b", ticket("open", "defect", "tui", "1", "s"));
  put("c", ticket("open", "defect", "run", "1", "s"));
  put("d", ticket("wontfix", "defect", "run", "1", "s"));
  // No `---` lines and no target: the ticket still counts as open and gives the row with a blank
  // name.
  put("e", "status: open\n");
  put("f", ticket("open", "defect", "agent", "1", "s"));
  // Brings the total to 6 + 1000 = 1006 with 1005 open, and makes a count wider than the
  // three-character column.
  for (int i = 0; i < 1000; ++i) put("w" + std::to_string(i), "status: open\ntarget: wide\n");
  // `--all` does not change the figures: closed tickets stay out of the rows. Targets with one
  // ticket each follow in byte order, the empty one first.
  r = home.run("tickets", {"stats", "--all"});
  EXPECT_EQ(r.out,
            "всего 1006 | открытых 1005 | закрытых 1\n\nоткрытые по target:\n"
            "  1000  wide\n"
            "    2  run\n"
            "    1  \n"
            "    1  agent\n"
            "    1  tui\n");
}

}  // namespace
}  // namespace brelk
