// What the page in the window may ask of the shell itself: attach to a
// paired core (set_remote), forget it (clear_remote), rebuild the window on
// the connection held (reopen) and report that connection (connection).
// Everything here runs on the GTK main thread, one message at a time; the
// window is reached only through the two hooks, so the rules can be checked
// without a display.
#ifndef BRELK_DESKTOP_SHELL_COMMANDS_H_
#define BRELK_DESKTOP_SHELL_COMMANDS_H_

#include <boost/json/object.hpp>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "connection.h"

namespace brelk {

// The connection the window uses and whether it is a paired core, each
// behind its own lock; never both held at once.
class Daemon {
 public:
  std::optional<Connection> connection() const;
  void set_connection(std::optional<Connection> connection);
  bool remote() const;
  void set_remote(bool remote);

 private:
  mutable std::mutex connection_mutex_;
  std::optional<Connection> connection_;
  mutable std::mutex remote_mutex_;
  bool remote_ = false;
};

struct ShellCommandContext {
  Daemon& daemon;
  std::optional<std::filesystem::path> connection_file;  // none: nothing is stored
  std::function<void()> destroy_main_window;
  std::function<Status(const Connection&, bool remote)> open_main_window;
};

// A paired core's connection from what the page typed: the address trimmed
// of white space and of every trailing "/", "http://" or "https://" in lower
// case; the token trimmed, at least 32 bytes.
Result<Connection> remote_connection(std::string_view base_url, std::string_view token);

// connection.json as written: two-space indentation, "base_url" first, no
// line end after the closing brace.
std::string connection_file_text(const Connection& connection);

// Best effort, failures silent: the text goes to "connection.tmp" (0600, its
// directory made 0700) and is renamed over the file.
void store_connection_file(const std::optional<std::filesystem::path>& path,
                           const Connection& connection);
void remove_connection_file(const std::optional<std::filesystem::path>& path);

// Runs one command by its exact name; the result is compact JSON ("null"
// for most), the error the Russian text the page shows.
Result<std::string> handle_shell_command(std::string_view name, const boost::json::object& args,
                                         ShellCommandContext& context);

// The answer to a message from anywhere but the top frame of the packaged page.
inline constexpr const char* kForeignSenderText = "команды принимаются только от страницы приложения";

// One message of the bridge as JSON text: {"command": name, "args": {...},
// "key": ...}. `key` is handed only to the top frame of the packaged page;
// a message without it is refused before any command runs.
Result<std::string> answer_bridge_message(std::string_view message, std::string_view key,
                                          ShellCommandContext& context);

}  // namespace brelk

#endif  // BRELK_DESKTOP_SHELL_COMMANDS_H_
