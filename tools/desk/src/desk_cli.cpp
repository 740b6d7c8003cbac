/*
 * Turns the words after a command into options, flags and free arguments, and reads typed values
 * back out of the options. parse_desk_args keeps values as plain text; agent_port and
 * window_option interpret them later, so a malformed port never makes parsing fail. The help texts
 * shown to the user are kept here as well.
 */
#include "desk_cli.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace brelk::desk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only the first argument is folded to lower case, so the second must already be lower case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The standard decimal syntax: optional sign, digits with an optional
// fraction (either side may be empty, not both) and exponent, or the words
// inf, infinity and nan in any case. No white space, no hexadecimal.
std::optional<double> parse_decimal(std::string_view text) {
  // The sign is taken off only for the checks; strtod later gets the whole text, sign included.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_ascii_case(body, "nan")) return std::nan("");
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "7." and ".5" pass while "." is refused.
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters refuse the text: "0x50" stops at the x with i = 1 of 4, though strtod
  // alone could accept it as hexadecimal.
  if (i != body.size()) return std::nullopt;
  // strtod reads exactly this syntax the same way in the "C" locale.
  const std::string copy(text);
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

DeskArgs parse_desk_args(const std::vector<std::string>& args) {
  DeskArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      out.free.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    // The equals form is tried first, so its value may begin with "--" or hold further equals
    // signs: --a==b stores "=b" under "a".
    if (auto eq = name.find('='); eq != std::string::npos) {
      out.options[name.substr(0, eq)] = name.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // Steps over the value so that the loop does not also take it as a free argument. A value
      // such as "-5" is accepted, since only "--" marks an option.
      out.options[name] = args[++i];
    } else {
      out.flags.push_back(std::move(name));
    }
  }
  return out;
}

std::uint16_t agent_port(const DeskOptions& options) {
  auto it = options.find("port");
  if (it == options.end()) return kDefaultAgentPort;
  auto number = parse_decimal(it->second);
  if (!number) return kDefaultAgentPort;
  // Must come before the range checks: not-a-number compares false with both bounds and would
  // reach the cast, whose result is then undefined.
  if (std::isnan(*number)) return 0;
  // Cut before comparing, so -0.9 becomes zero and gives 0. Infinities are caught by the bounds:
  // inf gives 65535 and -inf gives 0.
  double cut = std::trunc(*number);
  if (cut <= 0) return 0;
  if (cut >= 65535) return 65535;
  return static_cast<std::uint16_t>(cut);
}

boost::json::value window_option(const DeskOptions& options) {
  auto it = options.find("window");
  // A nullptr becomes JSON null, which keeps "no window given" distinct from an empty text.
  if (it == options.end()) return nullptr;
  return boost::json::string(it->second);
}

const std::string_view kDeskHelp =
    "desk — не браузер: окна и приложения машины пользователя через дерево доступности.\n"
    "desk <команда> … [--tunnel user@machine]\n"
    "\n"
    "desk launch [--port N]                 поднять агента на той машине в сессии пользователя\n"
    "desk stop                              остановить агента\n"
    "desk apps                              окна: индекс, заголовок, класс, pid, рамка\n"
    "desk snap [--window W] [--full]         дерево окна с адресами e1…eN (файл + счётчики)\n"
    "desk act --json '<действия>' [--window W]  действия по адресам: click/set/toggle/focus/type/keys\n"
    "desk shot [--window W] [--out файл]     скриншот окна (почти всегда нужен для canvas)\n"
    "desk focus [--window W]                 вывести окно на передний план\n"
    "desk status                             что запущено на той стороне\n"
    "\n"
    "  --window W   выбор окна: индекс из `apps` (0,1,2…), подстрока заголовка, или пусто = в фокусе\n"
    "  --tunnel     машина, где живёт агент (ssh). Агент запускается `desk launch`\n"
    "\n"
    "Устройство: на машине пользователя работает долгий процесс в ЕГО интерактивной\n"
    "сессии (из SSH-сессии система не видит окон вообще); desk говорит с ним JSON-строками\n"
    "через SSH-туннель. Снимок дерева уходит в файл, в контекст попадают только путь,\n"
    "счётчики и первые строки. Адреса e1…eN живут до следующего `snap`.\n"
    "\n"
    "Приоритет: если задача в браузере — это отдельный тул `web` (дешевле и точнее через\n"
    "протокол отладки браузера). desk — для всего вне браузера: мессенджеры, файловые менеджеры, диалоги ОС, canvas.\n"
    "\n"
    "Коды: 0 — успех, 2 — неверные аргументы, 1 — ошибка выполнения.";

const std::string_view kDeskShortDescription =
    "desk — окна и приложения машины пользователя через дерево доступности: снимок с адресами, "
    "действия по адресам батчем, скриншот как fallback";

}  // namespace brelk::desk
