// The command table: every command word of the program with its option set
// and its handler, all handlers of one signature. The entry looks a word up
// here; a word that is not in the table prints the usage text and succeeds.
// A new command is one more row.
#ifndef BRELK_CLI_COMMANDS_H_
#define BRELK_CLI_COMMANDS_H_

#include <istream>
#include <ostream>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kUsageText;

// What a command runs with: its parsed arguments and the process's streams.
struct CommandArgs {
  CliOptions cli;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using CommandHandler = boost::asio::awaitable<Status> (*)(const CommandArgs& args);

struct Command {
  std::string_view name;
  // Strict sets refuse unknown options before anything runs; with the
  // lenient set a trailing value option leaves every argument positional.
  const OptionSet& options;
  CommandHandler run;
};

// Every command, in ascending order of name.
std::span<const Command> command_table();

// The row of `word`, or null.
const Command* find_command(std::string_view word);

}  // namespace brelk

#endif  // BRELK_CLI_COMMANDS_H_
