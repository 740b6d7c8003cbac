// `brelk tui`: the start of the terminal client of a running core. The
// command line has already refused unknown options and exported the
// configuration path for child processes.
#ifndef BRELK_TUI_TUI_COMMAND_H_
#define BRELK_TUI_TUI_COMMAND_H_

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace brelk {

struct TuiOptions {
  std::optional<std::filesystem::path> token_file;  // default: api.token in the data path
  std::optional<std::string> endpoint;              // default: the local core
  std::optional<std::string> session;               // the session to open first
};

// The configuration (from the exported path), the token read without
// creating its file, the client; then the client runs to its end with the
// line input, or, on a terminal that goes raw, with the line editor and the
// history of sent lines in "history.txt" of the data path. Errors of those
// steps come back unchanged.
boost::asio::awaitable<Status> tui_command(TuiOptions options);

}  // namespace brelk

#endif  // BRELK_TUI_TUI_COMMAND_H_
