/*
 * Chooses a session and prints the final assistant text that final_assistant_text finds in its
 * transcript, keeping notices on the error stream so that the output stream carries the text
 * alone.
 */
#include "cli/result_command.h"

#include <fmt/format.h>

#include "cli/options.h"
#include "cli/session_choice.h"
#include "log/children.h"

namespace brelk {

Status cmd_result(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  std::ostream& err = args.err;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  // A positional id wins; resolve_session_id is not asked then.
  std::string id = !cli.positional.empty() ? cli.positional.front()
                                           : resolve_session_id(config->sessions_dir, cli.options);
  if (auto text = final_assistant_text(config->sessions_dir, id, err)) {
    out << *text << '\n' << std::flush;
  } else {
    err << fmt::format("[brelk] у сессии {} нет финального текста\n", id) << std::flush;
  }
  return {};
}

}  // namespace brelk
