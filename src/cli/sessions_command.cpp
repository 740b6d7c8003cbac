/*
 * Loads the configuration and prints what list_session_ids finds in its sessions_dir; only a
 * configuration failure makes the command fail.
 */
#include "cli/sessions_command.h"

#include "cli/options.h"
#include "log/log_read.h"

namespace brelk {

Status cmd_sessions(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  for (const auto& id : list_session_ids(config->sessions_dir)) out << id << '\n';
  out << std::flush;
  return {};
}

}  // namespace brelk
