/*
 * Runs one agent session on the harness's own repository and then offers the result for
 * installation. Configuration and startup come first, then the repository is found and entered,
 * the instruction is logged as the user record, the tools are prepared and the agent runs. An
 * error in any of these steps before the run returns at once, without a rebuild. After the run the
 * rebuild happens whatever the run's result, and that result alone is returned.
 */
#include "cli/improve_command.h"

#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/time.h"
#include "cli/core_rebuild.h"
#include "cli/improve_prompt.h"
#include "cli/options.h"
#include "cli/session_choice.h"
#include "cli/verify_command.h"
#include "config/cfg.h"
#include "config/locations.h"
#include "log/log.h"
#include "model/llm.h"
#include "platform/dir.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "runtime/run_startup.h"
#include "runtime/tickets.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

std::string improve_instruction(const Config& config, const fs::path& repo) {
  const auto tickets = load_tickets(config.tickets_dir);
  return fill_improve_prompt({
      .repo = repo,
      .tickets = improve_tickets_block(tickets),
      .tickets_dir = config.tickets_dir,
      .instance = parent_or_dot(config.sessions_dir),
      .date = utc_date_text(unix_now()),
  });
}

}  // namespace

boost::asio::awaitable<Status> improve_command(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  auto loaded = load_command_config(cli.options);
  if (!loaded) co_return loaded.take_error();
  auto startup = start_up_run(std::move(*loaded));
  if (!startup) co_return startup.take_error();
  // Points into `startup`, which lives in this coroutine's frame until the end, so the verify
  // callback below may capture the pointer.
  const Config* config = &startup->config;
  auto repo = repo_root_from_tools_dir(config->tools_dir);
  if (!repo) co_return repo.take_error();
  const std::string instruction = improve_instruction(*config, *repo);
  auto root = canonical_path(*repo);
  if (!root) co_return root.take_error();
  // The agent's commands and the build tool inherit this directory. It comes after the instruction
  // is filled, which reads the ticket directory from the configuration.
  if (auto moved = set_current_directory(*root); !moved) co_return moved.take_error();

  // A session of its own every time: --session and --new are not consulted.
  auto log = create_session_log(config->sessions_dir, "", "", std::nullopt);
  if (!log) co_return log.take_error();
  const std::string id = (*log)->id();
  Rec::User user{.ts = unix_now(), .text = instruction, .source = "improve", .parts = {}};
  // Appended before the run, since the session's messages are taken from the log.
  if (auto appended = append_record(**log, user); !appended) co_return appended.take_error();
  std::cerr << fmt::format("[brelk] улучшение {} → {} ({})\n", id, config->base_url, config->model)
            << std::flush;

  OutputSink output(OutputSink::stdout_writer(std::cout));
  output.set_styling(stdout_is_terminal());
  OutputSink notes(OutputSink::stream_writer(std::cerr));
  if (auto prepared = co_await startup->prepare_tools(std::cerr); !prepared) co_return prepared;
  const RunOutcome run = co_await run_agent_session(startup->inputs(**log, output, notes));
  // Puts the agent's text out before the build tool writes to the same streams.
  std::cout << std::flush;

  rebuild_core(
      {
          .repo_root = *root,
          .path_list = env_var("PATH").value_or(""),
          // A run stopped by its turn limit is unfinished work: not installed.
          .run_ok = run.end() == RunEnd::kOk,
          .verify = [config] { return run_verify(*config, std::cerr, std::cerr); },
      },
      std::cerr);
  // A run stopped by its turn limit is no error here: it is not installed, yet the command
  // succeeds.
  if (!run) co_return run.error();
  co_return Status();
}

}  // namespace brelk
