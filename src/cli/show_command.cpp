/*
 * Summarises one session's records as a short text block. cmd_show resolves the session id, opens
 * its log and hands the records to show_report, which sums everything in one pass and then prints
 * the lines that apply. show_report does no input or output itself, so it can be called on any
 * list of records.
 */
#include "cli/show_command.h"

#include <iostream>

#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "cli/options.h"
#include "cli/session_choice.h"
#include "log/log.h"

namespace brelk {

std::string show_report(std::string_view id, const std::filesystem::path& path,
                        std::span<const Rec> records) {
  std::uint64_t tools = 0;
  // Points into `records`, so no result is copied; it stays null when the session has no tool
  // results.
  const Rec::ToolResult* largest = nullptr;
  std::uint64_t in = 0, cached = 0, out = 0, reasoning = 0, cost = 0;
  std::uint64_t turns = 0, uncached_turns = 0, closed_turns = 0;
  std::vector<std::string> upstreams;
  for (const Rec& r : records) {
    if (const auto* t = r.get_if<Rec::ToolResult>()) {
      ++tools;
      // The strict comparison keeps the earliest of several equally large results.
      if (!largest || t->bytes > largest->bytes) largest = t;
    } else if (const auto* u = r.get_if<Rec::Usage>()) {
      in += u->in_tok;
      cached += u->cached_tok;
      out += u->out_tok;
      reasoning += u->reason_tok;
      cost += u->cost_micro;
      // Each usage record counts as one turn, and a turn is uncached only when its cached count is
      // exactly zero.
      ++turns;
      if (u->cached_tok == 0) ++uncached_turns;
      if (u->encrypted_reasoning) ++closed_turns;
      if (!u->upstream_id.empty()) upstreams.push_back(u->upstream_id);
    }
  }
  std::string s;
  s += fmt::format("сессия:  {}\n", id);
  s += fmt::format("файл:    {}\n", path.string());
  s += fmt::format("записей: {}\n", records.size());
  s += fmt::format("тулов:   {}\n", tools);
  // The tool name comes from the transcript, so it passes through terminal_line before it reaches
  // the terminal.
  if (largest)
    s += fmt::format("макс. результат: {} Б ({})\n", largest->bytes, terminal_line(largest->tool));
  s += fmt::format("токены:  вход {} (из них кеш {}), выход {}\n", in, cached, out);
  if (reasoning > 0) {
    std::string closed = closed_turns > 0
                             ? fmt::format(", ходов с закрытым рассуждением: {}", closed_turns)
                             : "";
    s += fmt::format("рассуж.: {} токенов{}\n", reasoning, closed);
  }
  if (turns > 0) {
    s += fmt::format("кеш:     ходов без кеша {} из {}\n", uncached_turns, turns);
    // The set removes repeats: two or more different upstreams are reported as a count, a single
    // one by its id, and none prints no line.
    std::set<std::string> distinct(upstreams.begin(), upstreams.end());
    if (distinct.size() >= 2) {
      s += fmt::format("апстримы: {} (роутер мог увести запрос)\n", distinct.size());
    } else if (distinct.size() == 1) {
      s += fmt::format("апстрим: {}\n", *distinct.begin());
    }
  }
  // The cost is summed in millionths of a dollar and converted only here: 1234567 prints as
  // $1.2346. A zero cost prints no line.
  if (cost > 0) s += fmt::format("цена:    ${:.4f}\n", static_cast<double>(cost) / 1000000.0);
  return s;
}

Status cmd_show(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  std::string id = resolve_session_id(config->sessions_dir, cli.options);
  auto log = open_session_log(config->sessions_dir, id, "", std::nullopt);
  if (!log) return log.take_error();
  // The writer's own list, not a copy: a transcript of any size is held once.
  const std::vector<Rec>& records = (*log)->records(std::cerr);
  // `records` refers to the list inside `log`, so the log must stay open until the report is
  // built.
  out << show_report(id, (*log)->path(), records) << std::flush;
  return {};
}

}  // namespace brelk
