/*
 * Prints one session's log to the given stream, one line per record, after the configuration has
 * told where sessions lie and which one is meant.
 */
#include "cli/log_command.h"

#include <iostream>

#include "cli/options.h"
#include "cli/session_choice.h"
#include "log/log_stream.h"
#include "log/session_paths.h"

namespace brelk {

Status cmd_log(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  std::string id = resolve_session_id(config->sessions_dir, cli.options);
  std::filesystem::path sessions_dir = config->sessions_dir;
  // Record by record: a transcript may be far larger than we want to hold.
  std::string line;
  line.reserve(128);
  auto streamed = stream_session_log(
      transcript_path(sessions_dir, id), sessions_dir,
      [&](const Rec& r) {
        // Clearing keeps the buffer's memory, so later records reuse it.
        line.clear();
        serialize_rec(r, line);
        line += '\n';
        out << line;
      },
      std::cerr);
  // Flushes before the status is returned, so records printed ahead of a failure still come out.
  out << std::flush;
  return streamed;
}

}  // namespace brelk
