/*
 * Works out which directories and session the agent tool acts on, and turns its command line,
 * message text and help into ready values. resolve_agent_context reads the environment through a
 * lookup passed in, so process_env can be swapped for another source. It finds the home first,
 * because the configuration path and the default directories are built on it. Bad input comes back
 * as an empty result or an Error, not as an exception.
 */
#include "agent_context.h"

#include <charconv>
#include <iterator>

#include <toml++/toml.h>

#include "base/unicode.h"
#include "log/session_id.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace brelk::agent {

namespace {

// With neither variable set the home is empty, and the defaults then start at the root, as in
// /.local/share/brelk/mail.
std::string home_text(const EnvLookup& env) {
  if (auto home = env("HOME")) return *home;
  if (auto profile = env("USERPROFILE")) return *profile;
  return "";
}

// A tilde is replaced wherever it stands, not just in front: with home /h, "~/a~b" becomes
// "/h/a/hb".
std::string replace_tildes(std::string_view value, const std::string& home) {
  std::string out;
  for (char c : value) {
    if (c == '~') {
      out += home;
    } else {
      out += c;
    }
  }
  return out;
}

// The environment's value, else the configured one with "~" as the home,
// else the tool's own default below the home.
std::filesystem::path directory(const EnvLookup& env, const char* variable,
                                const std::string& configured, const std::string& home,
                                std::string_view default_below_home) {
  // The variable's value is taken as it is, without replacing tildes. An empty configured value
  // counts as not configured.
  if (auto set = env(variable)) return *set;
  if (!configured.empty()) return replace_tildes(configured, home);
  return home + std::string(default_below_home);
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
std::optional<std::uint64_t> parse_seconds(std::string_view word) {
  // std::from_chars accepts no leading "+", so it is removed first. Only one is: "++5" fails the
  // digit check below.
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // Only digits are left by now, so what fails here is overflow, such as 18446744073709551616.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

// Greedy wrapping at single spaces into lines of at most `width` characters.
std::string wrap(std::string_view paragraph, std::size_t width) {
  std::string out;
  std::size_t line_chars = 0;
  std::size_t start = 0;
  // `<=` lets an empty paragraph, or one ending in a space, yield a last empty word. After the
  // final word `start` is size + 1, which ends the loop.
  while (start <= paragraph.size()) {
    std::size_t space = paragraph.find(' ', start);
    if (space == std::string_view::npos) space = paragraph.size();
    std::string_view word = paragraph.substr(start, space - start);
    // Counted in characters, since a Cyrillic letter takes two bytes in UTF-8 and byte counts
    // would break lines far too early.
    std::size_t chars = count_chars(word);
    if (line_chars == 0) {
      out += word;
      line_chars = chars;
    } else if (line_chars + 1 + chars <= width) {
      out += ' ';
      out += word;
      line_chars += 1 + chars;
    } else {
      out += '\n';
      out += word;
      line_chars = chars;
    }
    start = space + 1;
  }
  return out;
}

constexpr std::size_t kHelpWidth = 83;

constexpr std::string_view kHelpHead =
    "agent — подагенты brelk: запустить, ждать, спросить, ответить, посмотреть.\n"
    "agent start \"задача\" | wait <id> [--timeout S] [--progress S] | status <id> | result <id>\n"
    "      ask [<id>|--parent] [--timeout S] \"вопрос\" | send <id> \"текст\" | peers\n"
    "      broadcast \"текст\" | list | kill <id>\n";

// Adjacent literals join into one paragraph, so each piece needs its own space at the seam; a
// comma starts the next paragraph.
constexpr std::string_view kHelpParagraphs[] = {
    "Подагент — отдельная сессия brelk со своим логом; start возвращает его id (печатает в "
    "stdout). Надёжный признак конца — запись Done в логе ребёнка: её пишет харнесс, поэтому "
    "wait видит её, даже если ребёнок не отчитался. Контекст (BRELK_SESSION, BRELK_MAIL_DIR, "
    "BRELK_PARENT) харнесс передаёт в переменных окружения.",
    "status — неблокирующий снимок: жив или готов, число ходов, последний вызов инструмента, "
    "сколько секунд назад писался лог. wait печатает прогресс каждые 30 с (--progress S). Коды "
    "выхода wait: 0 — Done, 3 — истёк таймаут («ещё работает»), 4 — в моём ящике вопрос "
    "(kind=ask): он печатается в stdout, ответить — agent send <id> \"...\", а вопрос остаётся в "
    "ящике и сам доедет до хода.",
    "list показывает дерево: родитель (^), братья (=), я (>), дети (-) с состоянием, числом ходов "
    "и временем последней записи; peers печатает id братьев по одному в строке; ask без id "
    "спрашивает родителя (оставлено для совместимости) и ждёт ответа только от адресата; "
    "broadcast шлёт steer-сообщение всем братьям и родителю.",
};

}  // namespace

// A value that is not valid UTF-8 counts as unset, so callers go on to their fallbacks.
std::optional<std::string> process_env(const char* name) {
  auto value = env_var(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A missing key leaves its field as it was, but a key of the wrong type rejects the whole text:
// `mail_dir = 5` also loses a good sessions_dir.
std::optional<AgentToolConfig> parse_agent_tool_config(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  AgentToolConfig config;
  for (auto [key, target] :
       {std::pair{"mail_dir", &config.mail_dir}, std::pair{"sessions_dir", &config.sessions_dir}}) {
    const toml::node* node = root.get(key);
    if (!node) continue;
    const auto* value = node->as_string();
    if (!value) return std::nullopt;
    *target = value->get();
  }
  return config;
}

AgentContext resolve_agent_context(const EnvLookup& env) {
  const std::string home = home_text(env);
  std::string config_path = env("BRELK_CONFIG").value_or(home + "/.config/brelk/config.toml");
  AgentToolConfig config;
  // An unreadable or rejected file is no error here: the directories then come from the
  // environment or the defaults.
  if (auto text = read_file(config_path)) {
    config = parse_agent_tool_config(*text).value_or(AgentToolConfig{});
  }
  AgentContext context;
  context.mail_dir = directory(env, "BRELK_MAIL_DIR", config.mail_dir, home, "/.local/share/brelk/mail");
  context.sessions_dir = directory(env, "BRELK_SESSIONS_DIR", config.sessions_dir, home,
                                   "/.local/share/brelk/sessions");
  context.session = env("BRELK_SESSION").value_or("");
  context.parent = env("BRELK_PARENT").value_or("");
  return context;
}

AgentArgs parse_agent_args(const std::vector<std::string>& words) {
  AgentArgs args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--parent") {
      args.parent = true;
    } else if (word == "--timeout" || word == "--progress") {
      auto& slot = word == "--timeout" ? args.timeout : args.progress;
      // The last use of an option wins even when its value is bad: "--timeout 5 --timeout x"
      // leaves no timeout.
      slot.reset();
      // The next word is consumed whether or not it parses, so in "--timeout abc 7" only "7"
      // becomes positional. As the last word, the option stays unset.
      if (i + 1 < words.size()) slot = parse_seconds(words[++i]);
    } else {
      // Unknown options land here as well, as ordinary words.
      args.positional.push_back(word);
    }
  }
  return args;
}

std::string read_message_text(const std::vector<std::string>& words, std::istream& input) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  // Words that hold more than whitespace win and are returned untrimmed. Otherwise the input is
  // read to its end, which blocks while a terminal or pipe stays open.
  if (!trim(joined).empty()) return joined;
  std::string piped{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  // Invalid UTF-8 gives the same empty result as no text at all.
  if (!is_valid_utf8(piped)) return "";
  return std::string(trim(piped));
}

Status check_id(std::string_view command, std::string_view id) {
  if (is_plain_session_id(id)) return {};
  return Error("agent " + std::string(command) + ": недопустимый id подагента: " + std::string(id));
}

const std::string& agent_help_text() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::string text = [] {
    std::string out(kHelpHead);
    for (std::string_view paragraph : kHelpParagraphs) {
      out += '\n';
      out += wrap(paragraph, kHelpWidth);
      out += '\n';
    }
    // The text before each paragraph ends in a newline, so the one added in front makes a blank
    // line. The very last newline is dropped.
    out.pop_back();
    return out;
  }();
  return text;
}

}  // namespace brelk::agent
