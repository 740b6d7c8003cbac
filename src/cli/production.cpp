/*
 * Turns the process's arguments into a command body for the caller to run later, or into an error.
 * production_main looks at the program name first, then at the first argument: help words, serve
 * and tui-local are tried in turn, and everything else goes to the legacy CLI. For tui-local and
 * the legacy path the config path is exported while the body is being chosen, not when it runs.
 * The bodies built here hold copies of what they need, since they run after the function that made
 * them has returned.
 */
#include "cli/production.h"

#include <iostream>
#include <optional>

#include "cli/legacy.h"
#include "cli/review_hook.h"
#include "cli/serve_command.h"
#include "config/cfg.h"
#include "tui/local_tui.h"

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

CommandBody sync_body(std::function<Status()> run) {
  // The coroutine reads `run` from the closure, not from its own frame, so the returned
  // CommandBody must stay alive until its awaitable finishes. `run` is called only once that
  // awaitable is awaited.
  return [run = std::move(run)]() -> boost::asio::awaitable<Status> { co_return run(); };
}

Status print_help() {
  std::cout << kHelpText << std::flush;
  if (!std::cout) {
    std::cerr << "failed printing to stdout" << std::endl;
    std::abort();
  }
  return {};
}

std::optional<std::string> option_value(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Result<CommandBody> tui_local_start(const std::vector<std::string>& args) {
  // Parsed before the export, so a malformed option list ends the command without touching the
  // environment, unlike on the legacy path.
  auto options = parse_main_options(args, tui_local_option_set());
  if (!options) return options.take_error();
  LocalTuiOptions tui;
  // The option sets spell names with dashes ("--session"), but the parsed map is keyed without
  // them.
  tui.session = option_value(*options, "session");
  if (auto config = option_value(*options, "config")) tui.config = *config;
  if (auto exported = export_config_path(tui.config); !exported) return exported.take_error();
  return CommandBody([tui] {
    return local_tui_main(tui, [](const Config& config, std::string id) {
      return maybe_spawn_review(config, std::move(id));
    });
  });
}

}  // namespace

// Built on the first call and shared afterwards, so callers may keep the reference.
const OptionSet& serve_option_set() {
  static const OptionSet set{
      {"--config", "--listen", "--token-file", "--data-dir", "--tls-cert", "--tls-key"},
      {"--allow-remote", "--insecure-public"},
      true};
  return set;
}

const OptionSet& tui_option_set() {
  static const OptionSet set{{"--config", "--endpoint", "--token-file", "--session"}, {}, true};
  return set;
}

const OptionSet& tui_local_option_set() {
  static const OptionSet set{{"--config", "--session"}, {}, true};
  return set;
}

Result<OptionMap> parse_main_options(const std::vector<std::string>& args, const OptionSet& set) {
  auto parsed = parse_cli_options(args, set);
  if (!parsed) return parsed.take_error();
  return std::move(parsed->options);
}

Error shim_unsupported() { return Error("shim: не поддержан на этой платформе"); }

Result<CommandBody> production_main(const ProcessArgs& process) {
  const std::string name = program_name(process);
  // Tested before the arguments are looked at: a process started as `sudo --help` goes to the
  // legacy CLI, not to the help screen, and nothing is exported for it here.
  if (name == "brelk-askpass" || name == "sudo") {
    return CommandBody([process] { return run_legacy_cli(process); });
  }
  if (process.args.empty()) return sync_body(print_help);
  const std::string& word = process.args.front();
  if (word == "-h" || word == "help" || word == "--help") return sync_body(print_help);
  if (word == "serve") {
    return serve_command(std::vector<std::string>(process.args.begin() + 1, process.args.end()));
  }

  std::vector<std::string> rest(process.args.begin() + 1, process.args.end());
  if (word == "tui-local") return tui_local_start(rest);

  // Legacy path. A malformed option list still exports the default path; the
  // dispatcher parses the arguments again by itself.
  std::optional<std::filesystem::path> config;
  if (auto parsed = parse_cli_options(rest, legacy_option_set())) {
    if (auto it = parsed->options.find("config"); it != parsed->options.end()) {
      config = it->second;
    }
  }
  if (auto exported = export_config_path(config); !exported) return exported.take_error();
  return CommandBody([process] { return run_legacy_cli(process); });
}

}  // namespace brelk
