/*
 * Lists the child sessions of one session, each with its state, the status of a failed child and a
 * preview of its final text. cmd_agents resolves the session, collects its children and gathers
 * the report in one string, written out at the end.
 */
#include "cli/agents_command.h"

#include <iostream>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "base/unicode.h"
#include "cli/options.h"
#include "cli/session_choice.h"
#include "log/children.h"

namespace brelk {

namespace {

// Counts scalar values, not bytes, so a cut cannot split a character; 100 Cyrillic letters take
// 200 bytes.
constexpr std::size_t kPreviewChars = 100;

}  // namespace

std::string final_text_preview(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < kPreviewChars) {
    std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      pos = start + 1;  // never met in text read from JSON
      continue;
    }
    if (is_white_space(*c)) {
      // White space is only remembered here and written once another character follows, so leading
      // runs vanish and inner ones shrink to one space.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      if (++chars == kPreviewChars) break;
    }
    out.append(text.substr(start, pos - start));
    ++chars;
  }
  return out;
}

Status cmd_agents(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  std::string id = resolve_session_id(config->sessions_dir, cli.options);
  auto children = collect_children(*config, id);
  std::string s = fmt::format("сессия: {}\n", id);
  if (children.empty()) s += "(детей нет)\n";
  for (const auto& [child, state] : children) {
    std::string failure = state.kind == ChildState::Kind::kFailed
                              ? fmt::format(" ({})", terminal_line(state.status))
                              : "";
    std::string preview;
    // A child without a final text keeps an empty preview, and its line ends after the state.
    if (auto text = final_assistant_text(config->sessions_dir, child, std::cerr)) {
      preview = " — " + terminal_line(final_text_preview(*text));
    }
    s += fmt::format("{}: {}{}{}\n", child, child_state_word(state), failure, preview);
  }
  out << s << std::flush;
  return {};
}

}  // namespace brelk
