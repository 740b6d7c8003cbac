/*
 * Turns the records of one session into a text report in two passes. The first indexes tool
 * results by call id; the second walks the records in order, counting and building timeline lines
 * that join each call with its result. The summary is written next and measured, because the
 * timeline gets only what is left of `max_chars`. If it does not fit, lines are kept from both
 * ends, and the call number stored with each line lets the gap be described without parsing text.
 */
#include "audit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"

namespace brelk {

const std::string_view kAuditHelp =
    "audit <транскрипт.jsonl> — разбор сессии для ревью: сводка и пронумерованный таймлайн "
    "вызовов тулов\n"
    "Читает транскрипт вместе с префиксами и ничего не пишет; вывод не длиннее 150000 символов\n"
    "\n"
    "Номер вызова — его место среди всех вызовов сессии, начиная с 1; на них ссылаются тикеты.\n"
    "В строке вызова: ход, тул, аргументы, код выхода, размер вывода, время и «повтор №N»,\n"
    "если точно такой же вызов уже был. Когда таймлайн не помещается, середина заменяется\n"
    "строкой о пропущенных вызовах, номера остальных не меняются.\n"
    "Код выхода: 0 — разбор напечатан, 1 — транскрипт не прочитан, 2 — неверные аргументы.\n";

namespace {

struct CallLine {
  std::size_t number = 0;  // 0 for a line that is not a call
  std::string text;
};

// Keeps a record on one timeline line: each line break character becomes a space, so "a\r\nb" gets
// two spaces.
std::string flat(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// Prefers the argument vector recorded with the result and falls back to the call's raw argument
// text when there is no result or its vector is empty. The returned text is also half of the
// repeat key in audit_report, so changing it changes which calls are marked as repeats.
std::string call_preview(const Call& call, const Rec::ToolResult* result) {
  if (result && !result->argv.empty()) return one_line_preview(result->argv);
  return clip_chars(flat(call.args), 160);
}

}  // namespace

std::string audit_report(std::string_view session_id, const std::vector<Rec>& records,
                         const AuditLimits& limits) {
  // Indexed ahead of the walk so that a call can be printed together with its outcome. The
  // pointers refer into `records`, and emplace keeps the first result when an id occurs twice.
  std::unordered_map<std::string, const Rec::ToolResult*> results;
  for (const Rec& r : records) {
    if (const auto* t = r.get_if<Rec::ToolResult>()) results.emplace(t->call_id, t);
  }

  std::vector<CallLine> timeline;
  std::map<std::string, std::size_t> per_tool;
  std::map<std::string, std::size_t> first_seen;  // tool + preview -> call number
  std::size_t turns = 0, calls = 0, failed = 0, missing = 0, repeats = 0;
  const Rec::Done* last_done = nullptr;
  auto add = [&](std::size_t number, std::string text) {
    timeline.push_back({number, clip_chars(text, limits.line_chars)});
  };

  for (const Rec& r : records) {
    if (const auto* a = r.get_if<Rec::Assistant>()) {
      // Every assistant record is a turn, also one without calls, so a plain text answer advances
      // the turn number too.
      ++turns;
      for (const Call& call : a->tool_calls) {
        std::size_t n = ++calls;
        ++per_tool[call.name];
        auto found = results.find(call.id);
        const Rec::ToolResult* result = found == results.end() ? nullptr : found->second;
        std::string preview = call_preview(call, result);
        std::string line = fmt::format("{}. [ход {}] {}: {} → ", n, turns, call.name, preview);
        if (result) {
          line += fmt::format("код {}, {} Б, {} мс", result->exit, result->bytes, result->ms);
          if (result->exit != 0) ++failed;
        } else {
          line += "нет результата";
          ++missing;
        }
        // The zero character keeps name and preview apart: "ab" + "c" and "a" + "bc" give
        // different keys. The first call's number stays in the map, so a third occurrence also
        // points at the first.
        auto [seen, inserted] = first_seen.emplace(call.name + '\0' + preview, n);
        if (!inserted) {
          ++repeats;
          line += fmt::format(" (повтор №{})", seen->second);
        }
        add(n, std::move(line));
      }
    } else if (const auto* u = r.get_if<Rec::User>()) {
      add(0, fmt::format("   · пользователь ({}): {}", u->source, clip_chars(flat(u->text), 100)));
    } else if (const auto* s = r.get_if<Rec::Steer>()) {
      add(0, fmt::format("   · {} от {}: {}", s->via, s->from, clip_chars(flat(s->text), 100)));
    } else if (const auto* d = r.get_if<Rec::Done>()) {
      last_done = d;
      add(0, fmt::format("   · конец прогона: {} ({} ходов)", d->status, d->turns));
    }
  }

  std::string out = fmt::format("сессия {}\n", session_id);
  out += fmt::format(
      "записей {} · ходов {} · вызовов {} · с ненулевым кодом {} · без результата {} · "
      "повторов {}\n",
      records.size(), turns, calls, failed, missing, repeats);
  out += last_done ? fmt::format("итог: {}\n", last_done->status) : "итог: не закончена\n";
  if (!per_tool.empty()) {
    // The map yields names in alphabetical order and the stable sort keeps it among equal counts:
    // run 2, ctx 1, grep 1.
    std::vector<std::pair<std::string, std::size_t>> tools(per_tool.begin(), per_tool.end());
    std::stable_sort(tools.begin(), tools.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line = "тулы:";
    for (const auto& [name, count] : tools) line += fmt::format(" {} {},", name, count);
    line.pop_back();
    out += clip_chars(line, limits.line_chars * 2) + "\n";
  }
  out += "\nтаймлайн:\n";
  if (timeline.empty()) return out + "(записей о ходах нет)\n";

  // Counted in characters, like the limits, plus the line feed written after each line.
  auto cost = [](const CallLine& l) { return count_chars(l.text) + 1; };
  std::size_t total = 0;
  for (const auto& l : timeline) total += cost(l);
  // 200 characters are held back for the gap line. The comparison comes first because the
  // subtraction is unsigned: a header of 300 characters under a limit of 150000 leaves 149500, and
  // one that takes up the whole limit leaves 0 instead of wrapping round.
  std::size_t room = count_chars(out) + 200 < limits.max_chars
                         ? limits.max_chars - count_chars(out) - 200
                         : 0;
  if (total <= room) {
    for (const auto& l : timeline) out += l.text + "\n";
    return out;
  }
  // Keep the start and the end of the session; the middle gives way.
  std::size_t head = 0, used = 0;
  // Each end may use half of the room and stops at the first line that does not fit. With room 68
  // and lines costing 34, one line stays at each end. As the total exceeds the room, at least one
  // line is left between them.
  while (head < timeline.size() && used + cost(timeline[head]) <= room / 2) {
    used += cost(timeline[head++]);
  }
  std::size_t tail = timeline.size();
  used = 0;
  while (tail > head && used + cost(timeline[tail - 1]) <= room / 2) {
    used += cost(timeline[--tail]);
  }
  // Lines numbered 0 are not calls; when the gap holds nothing else, the range of calls is left
  // out of its text.
  std::optional<std::size_t> first_cut, last_cut;
  for (std::size_t i = head; i < tail; ++i) {
    if (timeline[i].number == 0) continue;
    if (!first_cut) first_cut = timeline[i].number;
    last_cut = timeline[i].number;
  }
  for (std::size_t i = 0; i < head; ++i) out += timeline[i].text + "\n";
  out += fmt::format("… пропущено строк таймлайна: {}", tail - head);
  if (first_cut) out += fmt::format(", вызовы №{}–№{}", *first_cut, *last_cut);
  out += " …\n";
  for (std::size_t i = tail; i < timeline.size(); ++i) out += timeline[i].text + "\n";
  return out;
}

}  // namespace brelk
