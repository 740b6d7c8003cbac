/*
 * Picks and runs one command from the program's name and arguments. The name is looked at first,
 * since it can select a helper mode regardless of the arguments. Otherwise the first argument is
 * the command word and the rest are parsed into options once, before the word is looked up. Two
 * tables map words to handlers: one for commands that are awaited, one for commands that run
 * straight through. A word in neither table leads to the usage text.
 */
#include "cli/legacy.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>

#include "cli/agents_command.h"
#include "cli/build_command.h"
#include "cli/config_command.h"
#include "cli/helper_modes.h"
#include "cli/improve_command.h"
#include "cli/log_command.h"
#include "cli/memory_command.h"
#include "cli/model_command.h"
#include "cli/options.h"
#include "cli/providers_command.h"
#include "cli/result_command.h"
#include "cli/review_command.h"
#include "cli/run_command.h"
#include "cli/selftest_command.h"
#include "cli/sessions_command.h"
#include "cli/show_command.h"
#include "cli/steer_command.h"
#include "cli/sweep.h"
#include "cli/tickets_command.h"
#include "cli/tools_command.h"
#include "cli/verify_command.h"

namespace brelk {

// A const object at namespace scope is local to its source file by default; the extern declaration
// in the header, seen first, is what lets other files link to this one. The text lists serve and
// the two tui commands, which neither table below holds, and does not list run-child, which the
// second table does.
const std::string_view kUsageText =
R"TEXT(brelk — узкое ядро агента

  brelk run [--new] [--session ID] [--config PATH] "запрос"
  brelk serve [--config PATH] [--listen 127.0.0.1:7420] [--token-file PATH]
  brelk tui [--endpoint URL] [--token-file PATH] [--session ID]
  brelk tui-local [--session ID] [--config PATH]  # прежний локальный TUI
  brelk show [--session ID]
  brelk log  [--session ID]
  brelk sessions
  brelk sweep [--older-than DAYS] [--attachments] [--dry-run]
                                 # убрать мёртвое в sessions/
  brelk tickets [--all] [--target T] [--kind K]
  brelk tickets show <имя> | grep <текст> | stats
  brelk tools [--json]        # список тулов; --json — определения для модели
  brelk model [slug]             # без аргумента — какая сейчас; со slug — сменить в конфиге
  brelk config [ключ=значение …]  # без аргументов — текущие значения; с ними — правка на ходу
                                 # ключи: model, max_turns (0 — без лимита), memory_recall, …
  brelk providers [list|activate <имя>|key <имя> <ключ>]
                                 # профили провайдеров: без аргументов — список и активный
  brelk memory [on|off] [recall always|session|off] [retain on|off]
                                 # тумблер долгой памяти: справка на ход и запись хода
  brelk build [<tool>…]          # без аргументов весь workspace, с аргументами — только названные тулы
  brelk review [--session ID]
  brelk improve
  brelk selftest
  brelk verify                   # check + test --workspace + selftest тулов, один вердикт

Подагенты:
  brelk run --detach --session ID [--parent PID] <задача>
  brelk steer <ID> <текст>       (текст берётся со stdin, если не задан)
  brelk agents [--session ID]    список и состояние детей
  brelk result <ID>              финальный текст сессии
)TEXT";

namespace {

using Handler = std::function<Status(const CliOptions&)>;

// The commands built so far; any other word prints the usage text.
const std::map<std::string, Handler, std::less<>>& command_table() {
  // Built on the first call and then shared; the language makes that first construction safe
  // across threads. The lambdas choose what a command receives: the whole parse result, its
  // options and positional words separately, or, for selftest, nothing. A new command that does
  // not need awaiting is added here and in the usage text.
  static const std::map<std::string, Handler, std::less<>> table{
      {"agents", [](const CliOptions& o) { return cmd_agents(o, std::cout); }},
      {"build", [](const CliOptions& o) { return cmd_build(o, std::cout, std::cerr); }},
      {"config", [](const CliOptions& o) { return config_command(o.options, o.positional); }},
      {"log", [](const CliOptions& o) { return cmd_log(o, std::cout); }},
      {"memory", [](const CliOptions& o) { return cmd_memory(o.options, o.positional); }},
      {"model", [](const CliOptions& o) { return cmd_model(o.options, o.positional); }},
      {"providers", [](const CliOptions& o) { return providers_command(o.options, o.positional); }},
      {"result", [](const CliOptions& o) { return cmd_result(o, std::cout, std::cerr); }},
      {"selftest", [](const CliOptions&) { return cmd_selftest(); }},
      {"sessions", [](const CliOptions& o) { return cmd_sessions(o, std::cout); }},
      {"show", [](const CliOptions& o) { return cmd_show(o, std::cout); }},
      {"steer", [](const CliOptions& o) { return cmd_steer(o, std::cin, std::cerr); }},
      {"sweep", [](const CliOptions& o) { return cmd_sweep(o, std::cout); }},
      {"tickets", [](const CliOptions& o) { return cmd_tickets(o, std::cout); }},
      {"verify", [](const CliOptions& o) { return cmd_verify(o, std::cout, std::cerr); }},
  };
  return table;
}

using AsyncHandler = std::function<boost::asio::awaitable<Status>(const CliOptions&)>;

// Commands that wait on child processes or the network.
const std::map<std::string, AsyncHandler, std::less<>>& async_command_table() {
  // These lambdas are plain functions that hand on the awaitable. The options are passed by
  // reference, so they must outlive the whole wait and not just the call.
  static const std::map<std::string, AsyncHandler, std::less<>> table{
      {"improve", [](const CliOptions& o) { return improve_command(o); }},
      {"review", [](const CliOptions& o) { return review_command(o.options); }},
      {"run", [](const CliOptions& o) { return cmd_run(o, std::cout, std::cerr); }},
      {"run-child", [](const CliOptions& o) { return cmd_run_child(o); }},
      {"tools", [](const CliOptions& o) { return tools_command(o.options); }},
  };
  return table;
}

}  // namespace

// The arguments are taken by value, so they live in the coroutine's own frame and stay valid while
// a command is suspended.
boost::asio::awaitable<Status> run_legacy_cli(ProcessArgs process) {
  const std::string name = program_name(process);
  if (name == "brelk-askpass") run_askpass_mode();
  if (name == "sudo") co_return run_approval_mode();

  // Must come before the split below, because front() on an empty vector is undefined.
  if (process.args.empty()) {
    std::cout << kUsageText << std::flush;
    co_return Status();
  }
  const std::string& word = process.args.front();
  // For "brelk log --session 1-2" the word is "log" and rest holds "--session" and "1-2".
  std::vector<std::string> rest(process.args.begin() + 1, process.args.end());
  CliOptions parsed;
  if (auto r = parse_cli_options(rest, legacy_option_set())) {
    parsed = std::move(*r);
  } else {
    // The lenient set fails only on a trailing value option: keep every
    // argument as positional text.
    parsed.positional = std::move(rest);
  }
  // No word is in both tables, so the order of the two lookups does not affect which command runs.
  // parsed stays in this frame until the awaited command ends, which keeps the handler's reference
  // valid.
  if (auto async = async_command_table().find(word); async != async_command_table().end()) {
    co_return co_await async->second(parsed);
  }
  const auto& table = command_table();
  auto it = table.find(word);
  if (it == table.end()) {
    std::cout << kUsageText << std::flush;
    co_return Status();
  }
  // Runs to its end on the current thread without suspending this coroutine.
  co_return it->second(parsed);
}

}  // namespace brelk
