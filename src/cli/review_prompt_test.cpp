/*
 * Checks the built-in review template and the function that fills it. The first test fixes the
 * template's size and key passages, the second fills it with one set of values, and the third runs
 * small templates through a table to show the order of the passes and the trimming.
 */
#include "cli/review_prompt.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(ReviewPrompt, BuiltInTemplateIsTheWholeText) {
  const std::string_view t = kReviewPromptTemplate;
  // The size is in bytes, and a Cyrillic letter takes two in UTF-8. An edit of the template has to
  // be matched here and in the newline count below.
  EXPECT_EQ(t.size(), 7409u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 96);
  EXPECT_TRUE(t.starts_with("# Ревью сессии {{SESSION}}\n\nЭто системная инструкция, а не запрос"));
  EXPECT_TRUE(
      t.ends_with("## Ответ\n\n3-6 строк: созданные тикеты (путь и одна строка по сути), "
                  "обновлённые, и что осталось\nнезаписанным и почему.\n"));
  EXPECT_NE(t.find("\n## Разбор сессии\n\n{{AUDIT}}\n\n## Открытые тикеты\n\n{{TICKETS}}\n\n"),
            std::string_view::npos);
  EXPECT_NE(t.find("Файл: `{{TICKETS_DIR}}/{{DATE}}-<короткий слаг>.md`\n"), std::string_view::npos);
  EXPECT_NE(t.find("- {{DATE}} сессия {{SESSION}}, вызовы [<номера из таймлайна>]"),
            std::string_view::npos);
}

TEST(ReviewPrompt, FillsEveryPlaceholderOfTheBuiltInTemplate) {
  const std::string text = fill_review_prompt(kReviewPromptTemplate,
                                              {.session = "17-4",
                                               .audit = "разбор\n\n",
                                               .tickets = "(открытых тикетов нет)\n",
                                               .tickets_dir = "/t",
                                               .date = "2026-03-07"});
  // None of the values given contains braces, so an opening pair found here could only be a
  // placeholder left unfilled.
  EXPECT_EQ(text.find("{{"), std::string::npos);
  EXPECT_TRUE(text.starts_with("# Ревью сессии 17-4\n"));
  EXPECT_NE(
      text.find(
          "## Разбор сессии\n\nразбор\n\n## Открытые тикеты\n\n(открытых тикетов нет)\n\n## Бюджет"),
      std::string::npos);
  EXPECT_NE(text.find("Файл: `/t/2026-03-07-<короткий слаг>.md`"), std::string::npos);
  EXPECT_NE(text.find("- 2026-03-07 сессия 17-4, вызовы"), std::string::npos);
}

TEST(ReviewPrompt, ReplacesInTableOrderEachPassOverThePreviousResult) {
  struct Case {
    const char* name;
    std::string template_text;
    ReviewPromptValues values;
    std::string expected;
  };
  // The first case runs so: SESSION gives `s{{AUDIT}}|{{AUDIT}}`, AUDIT turns that into
  // `sa{{DATE}}|a{{DATE}}`, and DATE ends with `sad|ad`. In the second case the SESSION pass is
  // already over when TICKETS_DIR brings its placeholder in, so it stays. The trimming case also
  // drops a no-break space, U+00A0, while leading spaces are kept.
  const Case cases[] = {
      {"a value may carry a later placeholder",
       "{{SESSION}}|{{AUDIT}}",
       {.session = "s{{AUDIT}}", .audit = "a{{DATE}}", .date = "d"},
       "sad|ad"},
      {"an earlier placeholder in a later value stays",
       "{{TICKETS_DIR}}",
       {.session = "s", .tickets_dir = "{{SESSION}}"},
       "{{SESSION}}"},
      {"every occurrence", "{{DATE}} {{DATE}}{{DATE}}", {.date = "x"}, "x xx"},
      {"audit and tickets lose trailing white space only",
       "[{{AUDIT}}][{{TICKETS}}]",
       {.audit = "  a \n\t \n", .tickets = "t\u00a0\n"},
       "[  a][t]"},
      {"TICKETS does not eat TICKETS_DIR",
       "{{TICKETS}}/{{TICKETS_DIR}}",
       {.tickets = "T", .tickets_dir = "D"},
       "T/D"},
      {"a template without placeholders", "плоский текст\n", {.session = "s"}, "плоский текст\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_review_prompt(c.template_text, c.values), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brelk
