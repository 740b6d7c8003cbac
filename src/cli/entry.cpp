/*
 * Turns the process's arguments into a command body without running it. The program's name is
 * looked at first, then the help words, then the command table; the remaining arguments are parsed
 * with the option set of the command found, or the lenient one for an unknown word. Session ids
 * are checked and the configuration path is exported before a body is returned, so a body finds
 * both done.
 */
#include "cli/entry.h"

#include <iostream>
#include <optional>

#include "cli/commands.h"
#include "cli/helper_modes.h"
#include "cli/options.h"
#include "config/cfg.h"
#include "log/session_id.h"

namespace brelk {

const std::string_view kHelpText =
    R"TEXT(brelk — production entry
serve [--config PATH] [--listen 127.0.0.1:7420] [--token-file PATH] [--data-dir DIR]
[--allow-remote] [--insecure-public] — слушать не только loopback (см. docs/pairing.md)
tui [--config PATH] [--endpoint URL] [--token-file PATH] [--session ID]
tui-local [--session ID] [--config PATH] — прежний локальный TUI
run, run-child, review, tools, build, config/model и остальные команды — legacy CLI

Default config: ~/.config/brelk/config.toml; API token: <cfg.data_path()>/api.token.
The HTTP/SSE server binds loopback only. API TUI does not accept remote sudo secrets.
)TEXT";

namespace {

// The inner coroutine reads `run` from the lambda object, not from its own frame, so the returned
// CommandBody must outlive the awaitable it makes.
CommandBody sync_body(std::function<Status()> run) {
  return [run = std::move(run)]() -> boost::asio::awaitable<Status> { co_return run(); };
}

Status print_help() {
  std::cout << kHelpText << std::flush;
  // The flush above makes a failed write show in the stream's state here.
  if (!std::cout) {
    std::cerr << "failed printing to stdout" << std::endl;
    std::abort();
  }
  return {};
}

Status print_usage() {
  std::cout << kUsageText << std::flush;
  return {};
}

}  // namespace

Result<CommandBody> entry_main(const ProcessArgs& process) {
  const std::string name = program_name(process);
  // Judged before the arguments: a program called "sudo" given "help" enters the approval mode,
  // not the help screen.
  if (name == "brelk-askpass") {
    return CommandBody([]() -> boost::asio::awaitable<Status> {
      run_askpass_mode();
      co_return Status();
    });
  }
  if (name == "sudo") return sync_body(run_approval_mode);
  if (process.args.empty()) return sync_body(print_help);
  const std::string& word = process.args.front();
  if (word == "-h" || word == "help" || word == "--help") return sync_body(print_help);

  std::vector<std::string> rest(process.args.begin() + 1, process.args.end());
  const Command* command = find_command(word);
  const OptionSet& set = command ? command->options : lenient_option_set();
  CliOptions cli;
  if (auto parsed = parse_cli_options(rest, set)) {
    cli = std::move(*parsed);
  } else if (set.strict) {
    return parsed.take_error();
  } else {
    // The lenient set fails only on a trailing value option: every argument
    // stays positional text, and the default configuration path is exported.
    cli.positional = std::move(rest);
  }
  // Ids become file names: one that is not a plain name stops here, before
  // anything is created.
  for (const char* name : {"session", "parent"}) {
    if (auto id = option_value(cli.options, name)) {
      if (auto plain = check_session_id(*id); !plain) return plain.take_error();
    }
  }
  if (auto exported = export_config_path(config_option(cli.options)); !exported) {
    return exported.take_error();
  }
  // An unknown word gets the usage text only now, so a bad --session id ends it with an error
  // first.
  if (!command) return sync_body(print_usage);
  return command->run(CommandArgs{std::move(cli), std::cin, std::cout, std::cerr});
}

}  // namespace brelk
