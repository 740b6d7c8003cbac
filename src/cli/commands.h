// The command table: every command word of the program with its option set
// and its handler, all handlers of one signature. The entry looks a word up
// here; a word that is not in the table prints the usage text and succeeds.
// A new command is one more row.
#ifndef BRELK_CLI_COMMANDS_H_
#define BRELK_CLI_COMMANDS_H_

#include <istream>
#include <memory>
#include <ostream>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/io_threads.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kUsageText;

// Called on the main thread before the I/O threads start (a command that
// must change the process environment does it here); returns the body the
// I/O threads run, or the error that ends the process. Most commands do all
// their work in the body (see on_io_threads).
using CommandHandler = Result<CommandBody> (*)(const CommandArgs& args);

template <auto Run>
boost::asio::awaitable<Status> run_command_body(std::shared_ptr<const CommandArgs> args) {
  if constexpr (std::is_same_v<decltype(Run(*args)), Status>) {
    co_return Run(*args);
  } else {
    co_return co_await Run(*args);
  }
}

// The handler of a command whose whole work is `Run` on the I/O threads;
// `Run` returns the Status, or an awaitable of it.
template <auto Run>
Result<CommandBody> on_io_threads(const CommandArgs& args) {
  auto kept = std::make_shared<const CommandArgs>(args);
  return CommandBody([kept] { return run_command_body<Run>(kept); });
}

struct Command {
  std::string_view name;
  // Strict sets refuse unknown options before anything runs; with the
  // lenient set a trailing value option leaves every argument positional.
  const OptionSet& options;
  CommandHandler run;
};

// The row of `word`, or null.
const Command* find_command(std::string_view word);

}  // namespace brelk

#endif  // BRELK_CLI_COMMANDS_H_
