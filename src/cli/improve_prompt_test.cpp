/*
 * Pins the wording and the filling of the improvement prompt, and the ticket block that goes into
 * it. The prompt tests compare exact fragments and count placeholders, so an edit of the template
 * that adds or removes a line or a placeholder has to change the numbers here too. The ticket
 * tests write small Markdown files into a temporary directory and pass them through the loader and
 * the block builder together.
 */
#include "cli/improve_prompt.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Advances by one character after a match, so overlapping matches count separately: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ImprovePrompt, TemplateNamesTheBuildToolAndEndsWithOneLineFeed) {
  const std::string text = improve_prompt_template();
  EXPECT_TRUE(
      text.starts_with("# Улучшение харнесса\n\nЭто системная инструкция. Ты в репозитории "
                       "харнесса {{REPO}}: это твой собственный код,\n"));
  EXPECT_TRUE(text.ends_with("\n\nОтвет: что сделано, что осталось и почему.\n"));
  EXPECT_NE(text.find("3. Проверь: `brelk-build test --workspace` и `sh tools/selftest.sh` — "
                      "зелёные. Не зелёные —\n   откатывай"),
            std::string::npos);
  EXPECT_NE(text.find("   `git -c user.name=brelk -c user.email=brelk@localhost commit -m \"...\"`\n"),
            std::string::npos);
  // Also guards the join of the two pieces: a leading line feed left in the text would make this
  // 45.
  EXPECT_EQ(count(text, "\n"), 44u);
  EXPECT_EQ(count(text, "{{REPO}}"), 4u);
  EXPECT_EQ(count(text, "{{INSTANCE}}"), 3u);
  EXPECT_EQ(count(text, "{{TICKETS}}"), 1u);
  EXPECT_EQ(count(text, "{{TICKETS_DIR}}"), 1u);
  EXPECT_EQ(count(text, "{{DATE}}"), 1u);
  EXPECT_EQ(count(text, "<tool name>"), 0u);
}

TEST(ImprovePrompt, EveryPlaceholderIsFilledEverywhere) {
  const std::string text = fill_improve_prompt({.repo = "/src/brelk",
                                                .tickets = "=== t ===\n",
                                                .tickets_dir = "/inst/tickets",
                                                .instance = "/inst",
                                                .date = "2026-03-07"});
  EXPECT_EQ(count(text, "{{"), 0u);
  EXPECT_EQ(count(text, "/src/brelk"), 4u);
  EXPECT_EQ(count(text, "/inst/skills/<тема>/SKILL.md"), 1u);
  // The value ends with its own line feed and the template adds two more after the placeholder,
  // hence two empty lines before the next paragraph.
  EXPECT_NE(text.find("## Тикеты\n\n=== t ===\n\n\nФайлы лежат в /inst/tickets.\n"), std::string::npos);
  EXPECT_NE(text.find("Сегодня 2026-03-07.\n"), std::string::npos);
}

TEST(ImprovePrompt, ValuesAreFilledAgainOnlyByLaterPlaceholders) {
  // The repository path holds a later placeholder, the tickets an earlier
  // and a later one: later ones are filled, earlier ones stay as written.
  const std::string text = fill_improve_prompt({.repo = "/r/{{DATE}}",
                                                .tickets = "see {{REPO}} and {{INSTANCE}}",
                                                .tickets_dir = "/t",
                                                .instance = "/i",
                                                .date = "2026-03-07"});
  EXPECT_EQ(count(text, "/r/2026-03-07"), 4u);
  EXPECT_NE(text.find("see {{REPO}} and /i\n"), std::string::npos);
  // The one left is the "{{REPO}}" from the tickets: that replacement had already run when the
  // tickets were inserted.
  EXPECT_EQ(count(text, "{{"), 1u);
}

// The empty line comes from the joining line feed after a block that already ends with one. The
// done ticket b leaves no gap, and c, which has no symptom section, gets no symptom line.
TEST(ImprovePrompt, TicketsBlockHoldsOnlyOpenTicketsSeparatedByAnEmptyLine) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "a.md",
                         "status: open\nkind: bug\ntarget: core\nhits: 2\n\n## Симптом\n\n"
                         "падает на пустом вводе\n"));
  ASSERT_TRUE(write_file(dir.path() / "b.md", "status: done\nkind: bug\n"));
  ASSERT_TRUE(write_file(dir.path() / "c.md", "status: open\nkind: ux\ntarget: tui\nhits: 1\n"));
  EXPECT_EQ(improve_tickets_block(load_tickets(dir.path())),
            "=== a ===\nstatus: open | kind: bug | target: core | hits: 2\n"
            "симптом: падает на пустом вводе\n"
            "\n"
            "=== c ===\nstatus: open | kind: ux | target: tui | hits: 1\n");
}

// Three ways to have nothing open give the same text: an empty directory, one that does not exist,
// and one whose only ticket is closed.
TEST(ImprovePrompt, NoOpenTicketSaysSo) {
  TempDir dir;
  EXPECT_EQ(improve_tickets_block(load_tickets(dir.path())), "(открытых тикетов нет)");
  EXPECT_EQ(improve_tickets_block(load_tickets(dir.path() / "missing")), "(открытых тикетов нет)");
  ASSERT_TRUE(write_file(dir.path() / "x.md", "status: wontfix\n"));
  EXPECT_EQ(improve_tickets_block(load_tickets(dir.path())), "(открытых тикетов нет)");
}

}  // namespace
}  // namespace brelk
