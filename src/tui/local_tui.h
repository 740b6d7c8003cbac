// `tui-local`: one session worked from the terminal with the agent in this
// process. Piped input runs the line mode, one turn per line; a terminal in
// raw mode runs the interactive mode, which keeps reading during a turn: a
// line goes to the running agent as a steer message, Ctrl+C cancels the
// turn, Ctrl+D ends the program.
#ifndef BRELK_TUI_LOCAL_TUI_H_
#define BRELK_TUI_LOCAL_TUI_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"
#include "runtime/run_startup.h"

namespace brelk {

extern const std::string_view kLocalTuiHelp;

struct LocalTuiOptions {
  std::optional<std::string> session;  // the session to continue or create
  std::optional<std::filesystem::path> config;
};

// The post-run hook, awaited once at the end for the session current then.
using SessionEndHook = std::function<boost::asio::awaitable<Status>(const Config&, std::string)>;

// Configuration, key and chat client made once; then the mode standard
// input calls for. Prints no error itself.
boost::asio::awaitable<Status> local_tui_main(LocalTuiOptions options, SessionEndHook at_end);

// The line mode on standard input, for a command already started. Each
// turn prepares its tools afresh.
boost::asio::awaitable<Status> local_line_mode(const RunStartup& startup, const LocalTuiOptions& options,
                                               const SessionEndHook& at_end);

// "/compact" alone or followed by a space and an instruction becomes the
// context clean-up request; every other line comes back unchanged.
std::string compact_instruction_text(std::string_view line);

}  // namespace brelk

#endif  // BRELK_TUI_LOCAL_TUI_H_
