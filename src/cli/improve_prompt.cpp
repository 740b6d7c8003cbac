/*
 * Builds the instruction text for a self-improvement session in two stages. The template is
 * assembled first from two raw string pieces with the build tool's name between them, and then
 * every placeholder in that assembled text is replaced by its value. No state is kept between
 * calls: a fill starts from a fresh copy of the template. The order of the replacements is part of
 * the behaviour, because text inserted by one step is searched by the steps after it.
 */
#include "cli/improve_prompt.h"

#include "base/text.h"
#include "cli/build_tool.h"

namespace brelk {
namespace {

// The instruction around the build tool's name in its checking step.
constexpr std::string_view kTemplateHead =
    R"TEXT(
# Улучшение харнесса

Это системная инструкция. Ты в репозитории харнесса {{REPO}}: это твой собственный код,
и улучшаешь его ты сам. Работа — разобрать открытые тикеты. Сегодня {{DATE}}.

## Тикеты

{{TICKETS}}

Файлы лежат в {{TICKETS_DIR}}.

## Порядок

0. Не читай файл целиком вслепую: сперва `run grep -n <символ>`, потом `read --offset N --limit M` по найденному месту. `read` без границ даёт 400 строк за вызов — на большом файле это несколько вызовов и забитый контекст до начала работы.
1. Выбери не больше двух тикетов за прогон: сначала выше weight, при равенстве — больше
   hits.
2. Реализуй. Тулы в tools/ правятся свободно, ядро в src/ — тоже: это один репозиторий,
   и коммитит его сам brelk.
3. Проверь: `)TEXT";

// Continues the very line on which the head stops, inside an open backtick. The leading space
// separates the tool's name from its arguments, and the closing backtick comes after
// "--workspace".
constexpr std::string_view kTemplateTail =
    R"TEXT( test --workspace` и `sh tools/selftest.sh` — зелёные. Не зелёные —
   откатывай (`git checkout --`) и оставляй тикет открытым, в «Истории» напиши, что не
   сошлось.
4. Коммит кода — один на прогон, в {{REPO}}, от brelk:
   `git -c user.name=brelk -c user.email=brelk@localhost commit -m "..."`
   В сообщении перечисли id разобранных тикетов.
5. Разобранный тикет: `status: done` и строка в «Истории» — дата, хеш коммита, что
   сделано. Разобранным считается и «правка уже в HEAD от прошлого прогона»: тогда
   проверь тестами, закрой тикет со ссылкой на тот коммит и закончи — нового коммита и
   новых задач искать не нужно. Неразобранный — оставь открытым и объясни в ответе,
   почему.
6. Тикет, который описывает то же неудобство второй раз (`hits ≥ 2`) — заодно строка в
   подходящий скилл `{{INSTANCE}}/skills/<тема>/SKILL.md`: процедура или грабли, а не
   пересказ тикета. Скиллов, подходящих по теме, нет — не создавай новый из одного случая.
7. Тикет с `hits: 1`, не тронутый больше месяца, закрой `status: wontfix` — строкой в
   «Истории», почему.
8. Тикеты и скиллы лежат в репозитории инстанса, а не в {{REPO}}: закоммить их отдельно,
   одним коммитом на всё (`git -C {{INSTANCE}} ...`, идентичность та же).

## Границы

Код в публикуемый репозиторий — да, история работы инстанса — нет: ни путей из сессий,
ни самих сессий, ни тикетов. Границы — {{REPO}}; исключение одно и намеренное: тикеты и
скиллы, они живут в {{INSTANCE}}. Не пересоздавай тесты, которые уже есть, — дополняй.

Ответ: что сделано, что осталось и почему.
)TEXT";

}  // namespace

std::string improve_prompt_template() {
  // substr(1) drops exactly one character, so the head must keep its line break right after the
  // opening delimiter; without it the "#" of the title would be lost.
  std::string text(kTemplateHead.substr(1));  // the raw string starts with a line feed
  text += kBuildTool;
  text += kTemplateTail;
  return text;
}

std::string fill_improve_prompt(const ImprovePromptValues& values) {
  // In this order, so a value that carries a later placeholder is filled too.
  std::string text = improve_prompt_template();
  replace_all(text, "{{REPO}}", values.repo.string());
  // The closing braces belong to the search text, so this does not touch "{{TICKETS_DIR}}".
  replace_all(text, "{{TICKETS}}", values.tickets);
  replace_all(text, "{{TICKETS_DIR}}", values.tickets_dir.string());
  replace_all(text, "{{INSTANCE}}", values.instance.string());
  // Last, so a "{{DATE}}" inside any other value is filled, while a placeholder inside the date
  // itself would stay as written.
  replace_all(text, "{{DATE}}", values.date);
  return text;
}

}  // namespace brelk
