/*
 * Ties each command word to its option set and handler, and holds the usage text. find_command
 * looks a word up in kCommands, and the row it returns says how the options are read and what to
 * call. on_io_threads wraps every handler but the one for `serve`: it copies the arguments and
 * returns a body that runs later, whether the wrapped function gives a Status or an awaitable. The
 * two terminal commands have small coroutines here that turn options into their own structs before
 * awaiting the real work.
 */
#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <iostream>

#include "cli/agents_command.h"
#include "cli/build_command.h"
#include "cli/config_command.h"
#include "cli/improve_command.h"
#include "cli/log_command.h"
#include "cli/memory_command.h"
#include "cli/model_command.h"
#include "cli/options.h"
#include "cli/pair_command.h"
#include "cli/providers_command.h"
#include "cli/result_command.h"
#include "cli/review_command.h"
#include "cli/run_command.h"
#include "cli/selftest_command.h"
#include "cli/serve_command.h"
#include "cli/sessions_command.h"
#include "cli/show_command.h"
#include "cli/steer_command.h"
#include "cli/sweep.h"
#include "cli/tickets_command.h"
#include "cli/tools_command.h"
#include "cli/verify_command.h"

#include "runtime/review_launch.h"
#include "tui/local_tui.h"
#include "tui/tui_command.h"

namespace brelk {

// A namespace-scope const is normally private to its source file; the extern declaration in
// commands.h is what makes this one visible elsewhere. The text is kept by hand apart from
// kCommands, so a new row doesn't show up here by itself.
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

using Awaitable = boost::asio::awaitable<Status>;

// A function-local static is built on first call, so the set exists when kCommands is initialised.
// The table keeps only a reference to it, so it must not become a temporary.
const OptionSet& tui_local_option_set() {
  static const OptionSet set{{"--config", "--session"}, {}, true};
  return set;
}

const OptionSet& tui_option_set() {
  static const OptionSet set{{"--config", "--endpoint", "--token-file", "--session"}, {}, true};
  return set;
}

// The coroutine holds `a` by reference across its suspension. That works because run_command_body
// keeps a shared pointer to the arguments in its own frame until this one has finished.
Awaitable tui(const CommandArgs& a) {
  TuiOptions tui;
  // Assigned only when the option is present, so the default in TuiOptions survives otherwise;
  // endpoint and session take the lookup result as it is.
  if (auto file = option_value(a.cli.options, "token-file")) tui.token_file = *file;
  tui.endpoint = option_value(a.cli.options, "endpoint");
  tui.session = option_value(a.cli.options, "session");
  co_return co_await tui_command(std::move(tui));
}

Awaitable tui_local(const CommandArgs& a) {
  LocalTuiOptions tui;
  tui.session = option_value(a.cli.options, "session");
  tui.config = config_option(a.cli.options);
  // `tui` lives in this coroutine's frame, which lasts until the await completes. The callback
  // captures nothing, so it doesn't depend on that frame, and its notices go to the process's
  // std::cerr rather than to `a.err`.
  co_return co_await local_tui_main(tui, [](const Config& config, std::string id) {
    return maybe_spawn_review(config, std::move(id), std::cerr);
  });
}

// The lookup is linear, so the alphabetical order is for readers only. Each row must spell out
// Command, since the array's type and size are deduced from the rows. `serve` stands without
// on_io_threads, so its handler does its own work on the main thread before it returns a body.
const std::array kCommands{
    Command{"agents", lenient_option_set(), on_io_threads<cmd_agents>},
    Command{"build", lenient_option_set(), on_io_threads<cmd_build>},
    Command{"clients", lenient_option_set(), on_io_threads<cmd_clients>},
    Command{"config", lenient_option_set(), on_io_threads<config_command>},
    Command{"improve", lenient_option_set(), on_io_threads<improve_command>},
    Command{"log", lenient_option_set(), on_io_threads<cmd_log>},
    Command{"memory", lenient_option_set(), on_io_threads<cmd_memory>},
    Command{"model", lenient_option_set(), on_io_threads<cmd_model>},
    Command{"pair", lenient_option_set(), on_io_threads<cmd_pair>},
    Command{"providers", lenient_option_set(), on_io_threads<providers_command>},
    Command{"result", lenient_option_set(), on_io_threads<cmd_result>},
    Command{"review", lenient_option_set(), on_io_threads<review_command>},
    Command{"run", lenient_option_set(), on_io_threads<cmd_run>},
    Command{"run-child", lenient_option_set(), on_io_threads<cmd_run_child>},
    Command{"selftest", lenient_option_set(), on_io_threads<cmd_selftest>},
    Command{"serve", serve_option_set(), serve_command},
    Command{"sessions", lenient_option_set(), on_io_threads<cmd_sessions>},
    Command{"show", lenient_option_set(), on_io_threads<cmd_show>},
    Command{"steer", lenient_option_set(), on_io_threads<cmd_steer>},
    Command{"sweep", lenient_option_set(), on_io_threads<cmd_sweep>},
    Command{"tickets", lenient_option_set(), on_io_threads<cmd_tickets>},
    Command{"tools", lenient_option_set(), on_io_threads<tools_command>},
    Command{"tui", tui_option_set(), on_io_threads<tui>},
    Command{"tui-local", tui_local_option_set(), on_io_threads<tui_local>},
    Command{"verify", lenient_option_set(), on_io_threads<cmd_verify>},
};

}  // namespace

// The whole word must match, with case: "run" doesn't find "run-child", and "Run" finds nothing.
// The pointer leads into the static table, so the caller neither owns nor frees it.
const Command* find_command(std::string_view word) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [word](const Command& c) { return c.name == word; });
  return it == kCommands.end() ? nullptr : &*it;
}

}  // namespace brelk
