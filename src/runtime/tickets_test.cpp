/*
 * Tests how ticket files are found, parsed, searched and rendered. The loading tests write real
 * files and links to a temporary directory, while the others pass strings or hand-built tickets
 * straight to the functions. Tables of cases print their input on failure, so the failing row can
 * be told apart.
 */
#include "runtime/tickets.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

void put(const std::filesystem::path& p, const std::string& text) { ASSERT_TRUE(write_file(p, text)); }

TEST(LoadTickets, TakesUtf8MdFilesDirectlyInTheDirectorySortedByName) {
  TempDir dir;
  put(dir.path() / "2026-03-07-b.md", "status: open\n");
  put(dir.path() / "2026-03-01-a.md", "status: wontfix\nkind: defect\n");
  // The stem ends at the last dot, so this one is named "c.v2".
  put(dir.path() / "c.v2.md", "x");
  // The extension is compared by exact bytes, so "MD" does not count as "md".
  put(dir.path() / "upper.MD", "status: open\n");
  put(dir.path() / "noext", "status: open\n");
  put(dir.path() / ".md", "status: open\n");
  // One invalid byte in the text drops the whole file, even though its status line reads well.
  put(dir.path() / "bad.md", "status: open\n\xff\n");
  // Here the name is invalid but the text is not: the ticket is kept and named "?".
  put(dir.path() / "\xff\xfe.md", "status: open\n");
  ASSERT_TRUE(make_directories(dir.path() / "dir.md"));
  ASSERT_TRUE(make_directories(dir.path() / "sub"));
  put(dir.path() / "sub" / "deep.md", "status: open\n");

  auto tickets = load_tickets(dir.path());
  std::vector<std::string> names;
  for (const auto& t : tickets) names.push_back(t.name);
  // Byte order puts '2' (0x32) before '?' (0x3F) before 'c' (0x63).
  EXPECT_EQ(names, (std::vector<std::string>{"2026-03-01-a", "2026-03-07-b", "?", "c.v2"}));
  EXPECT_EQ(tickets[0].path, dir.path() / "2026-03-01-a.md");
  EXPECT_EQ(tickets[0].status, "wontfix");
  EXPECT_EQ(tickets[0].kind, "defect");
  EXPECT_FALSE(tickets[0].is_open());
  EXPECT_TRUE(tickets[1].is_open());
  EXPECT_EQ(tickets[3].text, "x");

  EXPECT_TRUE(load_tickets(dir.path() / "missing").empty());
}

TEST(LoadTickets, LinksAreNoTickets) {
  TempDir dir;
  const auto tickets = dir.path() / "tickets";
  ASSERT_TRUE(make_directories(tickets));
  put(dir.path() / "secret.md", "status: open\nчужой файл\n");
  put(tickets / "real.md", "status: open\n");
  // Three kinds of link: to a file outside, to a ticket already listed, which would show up twice,
  // and to nothing.
  std::filesystem::create_symlink(dir.path() / "secret.md", tickets / "outside.md");
  std::filesystem::create_symlink(tickets / "real.md", tickets / "alias.md");
  std::filesystem::create_symlink(tickets / "gone.md", tickets / "dangling.md");

  std::vector<std::string> names;
  for (const auto& t : load_tickets(tickets)) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"real"}));
}

// A match needs the key and its colon at the very start of a line, in the same case. The first
// match ends the search even if its value is empty, so "status:" followed by "status: open" gives
// an empty string.
TEST(TicketHeader, FirstLineStartingWithTheKeyWins) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"---\nstatus: open\nkind: defect\n---\nstatus: closed\n", "open"},
      {"status:\nstatus: open\n", ""},
      {" status: open\n", ""},
      {"Status: open\n", ""},
      {"status:open\r\n", "open"},
      {"statusx: a\nstatus:  \t в работе  \r\n", "в работе"},
      {"## История\n- status: open\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_header_value(c.text, "status"), c.want) << c.text;
}

// The heading is matched by its beginning after leading blanks, so "## Симптомы" counts too. "###
// Подробнее" is returned as text because it does not start with "## ".
TEST(TicketSymptom, FirstLineAfterTheHeadingThatSaysSomething) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"---\n---\n## Симптом / что повторяется\n\n  grep ищет дважды  \n## Воспр\n", "grep ищет дважды"},
      // An empty section: the next section's first line is taken.
      {"## Симптом\n   \n## Воспроизведение\nbrelk run x\n", "brelk run x"},
      {"  ## Симптом\n### Подробнее\nтекст\n", "### Подробнее"},
      {"## Симптом\r\n\r\nстрока\r\n", "строка"},
      {"## Воспроизведение\nx\n", ""},
      {"## Симптом\n\n## Итог\n", ""},
      {"текст до\n## Симптомы\nпосле\n", "после"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket_symptom(c.text), c.want) << c.text;
}

// The whole string must be a number: "3x" leaves an "x" over and gives 0, and "++1" loses one plus
// and fails on the second. The largest 64-bit value passes, and one more overflows to 0.
TEST(TicketHits, NumbersForSorting) {
  struct Case {
    std::string hits;
    std::uint64_t want;
  } cases[] = {{"12", 12},
               {" +3 ", 3},
               {"-1", 0},
               {"три", 0},
               {"", 0},
               {"3x", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 0},
               {"++1", 0}};
  for (const auto& c : cases) EXPECT_EQ(ticket_hits_value(c.hits), c.want) << c.hits;
}

TEST(TicketGrep, IgnoresLetterCaseInNameAndText) {
  Ticket t{.name = "2026-01-01-Grep-Twice", .text = "## Симптом\nКоманда ГРЕП дважды\n"};
  EXPECT_TRUE(ticket_grep_match(t, "grep-twice"));
  // The name has no Cyrillic letters, so this match can come from the text alone.
  EXPECT_TRUE(ticket_grep_match(t, "греп"));
  EXPECT_TRUE(ticket_grep_match(t, "КОМАНДА"));
  EXPECT_FALSE(ticket_grep_match(t, "трижды"));
  // The capital sigma that ends the word must meet the final form ς in the needle.
  EXPECT_TRUE(contains_ci("ΟΔΟΣ", "οδος"));
}

TEST(OpenTicketRendering, BlocksAndLinesOfOpenTicketsOnly) {
  // Ten characters over the limit of 140: the block form prints all 150, the one-line form cuts
  // them and adds "…".
  std::string long_symptom(150, 'x');
  Ticket open{.name = "a",
              .status = "open",
              .kind = "defect",
              .target = "run",
              .hits = "2",
              .text = "## Симптом\n" + long_symptom + "\n"};
  Ticket bare{.name = "b", .status = "open", .text = "no symptom"};
  Ticket closed{.name = "c", .status = "wontfix"};
  EXPECT_EQ(print_open_ticket(open),
            "=== a ===\nstatus: open | kind: defect | target: run | hits: 2\nсимптом: " + long_symptom +
                "\n");
  EXPECT_EQ(print_open_ticket(bare), "=== b ===\nstatus: open | kind:  | target:  | hits: \n");
  EXPECT_EQ(print_open_ticket(closed), std::nullopt);

  // The closed ticket stands between two open ones to show that skipping it leaves no blank line.
  std::vector<Ticket> all = {open, closed, bare};
  EXPECT_EQ(open_tickets_block(all),
            "- a | defect | run | hits 2 | " + std::string(140, 'x') + "…\n- b |  |  | hits  | ");
  std::vector<Ticket> none = {closed};
  EXPECT_EQ(open_tickets_block(none), "(открытых тикетов нет)");
}

}  // namespace
}  // namespace brelk
