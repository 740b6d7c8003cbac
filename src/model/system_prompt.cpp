/*
 * Puts together the text of the system message by appending sections to one string in a fixed
 * order. build_system_prompt starts from base_text, adds the profile files and the surface line,
 * then the list that list_skills gathers through parse_skill_front_matter, and ends with the
 * working directory, sudo, subagent and image notes. A missing or unreadable source makes its
 * section fall back or drop out, so the prompt is still built. Constants with {} are fmt templates
 * whose placeholders must match the arguments at the call; the rest are appended as they stand.
 */
#include "model/system_prompt.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "base/unicode.h"
#include "config/locations.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaseLine1 =
    "Ты агент. Работаешь через инструменты. `run` исполняет shell-команду. Остальные инструменты "
    "— программы в PATH: у каждой есть `--help` с описанием и примерами.";
constexpr std::string_view kBaseLine2 =
    "Отвечай кратко. Не читай файл целиком: сперва `run grep -n <символ>`, потом `read --offset N "
    "--limit M` по найденному месту (`read` без границ отдаёт 400 строк). Не выдумывай результат "
    "команды — сначала выполни.";
constexpr std::string_view kBaseLine3Before = "Первичный источник документации о самом brelk — ";
constexpr std::string_view kBaseLine3After =
    " (плейнтекст: тулы, официальные плагины, лучшие практики). Вопрос про сам харнесс — как он "
    "устроен, какими тулами и плагинами работать — сперва прочитай этот файл (`fetch <url>` или "
    "`run curl -s <url>`), потом отвечай.";

// Takes the skills directory and the finished list. A literal brace added to this text would have
// to be doubled, since it is parsed as a format string.
constexpr std::string_view kSkillsHeader =
    "\nСкиллы ({}) — как работать в незнакомой части проекта: прочитай подходящий прежде чем "
    "действовать, рядом с ним могут быть references/ с деталями и scripts/ для запуска.\n{}";

// The placeholders are, in order, the current directory, the tickets directory, the instance note
// and the path of memory.md. The third stands directly after a full stop, so an empty note leaves
// no gap.
constexpr std::string_view kWorkingDirParagraph =
    "\nРабочий каталог: {} — инструменты и команды выполняются в нём.\nЗаметил неудобство по ходу "
    "работы — тул путает контракт, вызов пришлось повторять, вывод пришлось дочитывать — сразу "
    "допиши тикет в {}: markdown-файл с front-matter (status: open, kind, target, hits) и секциями "
    "Симптом / Гипотеза / История.{}\nЧто куда: разовое неудобство — тикет; то же самое второй раз "
    "(тикет с hits ≥ 2) — процедура или грабли, строка в подходящий скилл — это работа improve, а "
    "не твоя по ходу дела; долгий факт, нужный в любой сессии, — строка в {} (дописывая, сжимай, "
    "а не удлиняй).";

// Starts with a blank because it continues a sentence of the paragraph above. The instance
// directory is needed twice, once for each git command, and then the committer's address.
constexpr std::string_view kInstanceNote =
    " Не откладывай на потом: инстанс — локальный git-репозиторий, тикет коммить сразу (`git -C {} "
    "add tickets && git -C {} -c user.name=brelk -c user.email={} commit -m \"ticket: <кратко>\"`), "
    "иначе тикеты копятся незакоммиченными.";

constexpr std::string_view kSudoWithBroker =
    "\nКоманды с sudo выполняй обычным `run`. В интерактивной сессии пароль спросят у пользователя "
    "(вводится в поле ввода). На поверхности согласие даёт владелец кнопкой, а исполняет "
    "root-owned broker `{}`: он сам скажет, что разрешено, и откажет в остальном (правка /etc, "
    "установка пакетов, прочие юниты). Отказ брокера — не повод искать обход: попроси человека.";
constexpr std::string_view kSudoWithoutBroker =
    "\nКоманды с sudo выполняй обычным `run`: пароль спросит человек. Если запрос ушёл в никуда "
    "(нет ни TUI, ни кнопки одобрения) — попроси человека выполнить команду руками, а не ищи "
    "обход.";

constexpr std::string_view kSubagentNote =
    "\nУ тебя есть подагенты (тул `agent`): отдельные сессии brelk, которые работают параллельно и "
    "переживают твой выход. Поручай им то, что распараллеливается и где важен результат, а не "
    "процесс: исследование нескольких вариантов сразу, независимые проверки, разбор незнакомого "
    "кода. Порядок: `agent start \"задача\"` возвращает id → `agent wait <id>` ждёт итог → `agent "
    "result <id>` берёт финальный текст. Не хватает данных — `agent ask \"вопрос\"` (только из "
    "подагента): вопрос уйдёт родителю, ответ вернётся в ящик. Дай подагенту самодостаточную "
    "задачу с критерием готовности: он не видит твой контекст, только формулировку.";

constexpr std::string_view kImageNote =
    "\nИзображения (PNG/JPEG/GIF/WebP) смотри через тул view — он отправляет файл модели "
    "картинкой; read и run картинок не передают. Скриншот или кадр сперва сохрани в файл командой "
    "через run.";

// Matches the names exactly, so any other value, an empty one included, gets the general line.
std::string_view surface_line(std::string_view surface) {
  if (surface == "tui") return "Текущая поверхность: терминал.";
  if (surface == "web") return "Текущая поверхность: веб-клиент.";
  if (surface == "telegram") return "Текущая поверхность: Telegram, личный чат.";
  return "Текущая поверхность: другая поверхность.";
}

std::string base_text(const Config& config) {
  if (config.system_prompt) {
    // The file replaces the built-in text completely and is not trimmed. If it cannot be read, the
    // built-in text is used and the failure is not reported.
    if (auto text = read_text_file(*config.system_prompt)) return std::move(*text);
  }
  return fmt::format("{}\n{}\n{}{}{}", kBaseLine1, kBaseLine2, kBaseLine3Before, kDocumentationIndex,
                     kBaseLine3After);
}

// Strips every quote at either end, without checking for pairs: "say "hi"" becomes say "hi, and a
// value of quotes alone becomes empty. The result is a view into the argument.
std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string current_directory_text() {
  std::error_code ec;
  // The overload with an error code does not throw when, for example, the directory has been
  // removed; the prompt then shows "?" in its place.
  fs::path cwd = fs::current_path(ec);
  if (ec) return "?";
  return cwd.string();
}

}  // namespace

SkillEntry parse_skill_front_matter(std::string_view content, std::string_view entry_name) {
  std::vector<std::string_view> lines;
  // Splits without copying; the views stay valid because content outlives them here. A final line
  // feed yields one more empty line, and start is then equal to the size, which substr still
  // accepts.
  for (std::size_t start = 0;;) {
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  SkillEntry entry;
  // Front matter counts only if the very first line is "---". Without it the description stays
  // empty and the name comes from the entry.
  if (!lines.empty() && lines[0] == "---") {
    // Stops at the closing "---", or at the last line if there is none. A repeated key overwrites
    // the earlier value.
    for (std::size_t i = 1; i < lines.size() && lines[i] != "---"; ++i) {
      std::string_view line = lines[i];
      if (line.starts_with("name:")) {
        // 5 and, below, 12 are the lengths of the prefixes. The order matters: for name: "grep"
        // the blank has to go first, or the opening quote would not be at the front.
        entry.name = trim_quotes(trim(line.substr(5)));
      } else if (line.starts_with("description:")) {
        entry.description = trim_quotes(trim(line.substr(12)));
      }
    }
  }
  if (entry.name.empty()) entry.name = entry_name;
  return entry;
}

std::vector<SkillEntry> list_skills(const fs::path& skills_dir) {
  std::vector<SkillEntry> skills;
  auto names = list_directory(skills_dir);
  if (!names) return skills;
  for (const std::string& name : *names) {
    // A plain file entry has no SKILL.md below it and fails to read like a missing one.
    auto content = read_text_file(skills_dir / name / "SKILL.md");
    if (!content) continue;
    skills.push_back(parse_skill_front_matter(*content, name));
  }
  // Fixes the order whatever the directory listing gives, so unchanged skills yield an unchanged
  // prompt. Entries equal in both fields are identical, so an unstable sort does no harm.
  std::sort(skills.begin(), skills.end(), [](const SkillEntry& a, const SkillEntry& b) {
    return std::tie(a.name, a.description) < std::tie(b.name, b.description);
  });
  return skills;
}

std::string build_system_prompt(const Config& config, std::optional<std::string_view> surface,
                                const std::optional<std::string>& privileged_helper) {
  // The profile files, the git note and the path of memory.md all hang on this directory, which is
  // derived from sessions_dir and not configured on its own.
  const fs::path instance_dir = parent_or_dot(config.sessions_dir);
  std::string text = base_text(config);

  for (const char* name : {"soul.md", "user.md", "memory.md"}) {
    auto content = read_text_file(instance_dir / name);
    // A file of nothing but white space is skipped too, as it would only add empty lines. Other
    // files are added untrimmed.
    if (!content || trim(*content).empty()) continue;
    text += "\n\n";
    text += *content;
  }

  if (surface) {
    text += "\n\n";
    text += surface_line(*surface);
  }

  std::vector<SkillEntry> skills = list_skills(config.skills_dir);
  if (!skills.empty()) {
    std::string list;
    for (const SkillEntry& skill : skills) {
      list += fmt::format("- {}: {}\n", skill.name, skill.description);
    }
    // Names and descriptions enter as an argument, so braces inside them are not read as
    // placeholders.
    text += fmt::format(fmt::runtime(kSkillsHeader), fs::path(config.skills_dir).string(), list);
  }

  // Stays empty when the instance is not a git repository, and the paragraph below then says
  // nothing about commits.
  std::string instance_note;
  if (config.instance_git) {
    // Formatted on its own first and then passed on as plain text, so braces in a path are not
    // parsed a second time.
    instance_note = fmt::format(fmt::runtime(kInstanceNote), instance_dir.string(),
                                instance_dir.string(), kInstanceCommitterEmail);
  }
  // The path of memory.md is named even if the file does not exist, since the model is told to add
  // lines to it.
  text += fmt::format(fmt::runtime(kWorkingDirParagraph), current_directory_text(),
                      fs::path(config.tickets_dir).string(), instance_note,
                      (instance_dir / "memory.md").string());

  if (privileged_helper) {
    text += fmt::format(fmt::runtime(kSudoWithBroker), *privileged_helper);
  } else {
    text += kSudoWithoutBroker;
  }
  text += kSubagentNote;
  if (config.attachments) text += kImageNote;
  return text;
}

}  // namespace brelk
