#include "cli/log_command.h"

#include <iostream>

#include "cli/options.h"
#include "cli/session_choice.h"
#include "log/log_read.h"

namespace brelk {

Status cmd_log(const CliOptions& cli, std::ostream& out) {
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  std::string id = resolve_session_id(config->sessions_dir, cli.options);
  std::filesystem::path sessions_dir = config->sessions_dir;
  auto records = read_log_lines(sessions_dir / (id + ".jsonl"), std::cerr);
  if (!records) return records.take_error();
  std::string line;
  line.reserve(128);
  for (const Rec& r : read_session_log(*records, sessions_dir, 0, std::cerr)) {
    line.clear();
    serialize_rec(r, line);
    line += '\n';
    out << line;
  }
  out << std::flush;
  return {};
}

}  // namespace brelk
