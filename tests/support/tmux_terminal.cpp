/*
 * Drives a program in a detached tmux session named "t" by running tmux as a child process for
 * each action. The constructor starts the server and learns its pid, which the destructor needs to
 * end it. Typing, key presses, resizes and captures go through run_tmux, which throws when tmux
 * exits with a failure. The waits repeat a capture until a condition holds.
 */
#include "tests/support/tmux_terminal.h"

#include <csignal>
#include <stdexcept>
#include <thread>

#include "tests/support/child.h"

namespace brelk::testing {

namespace {

constexpr auto kGuard = std::chrono::seconds(20);

// Reads the screen with `read` until `done` holds, or throws after the guard.
template <typename Read, typename Done>
std::string poll_screen(Read read, Done done, const std::string& what) {
  // The deadline is looked at only after a screen has failed `done`, so a fitting screen is
  // returned even when it comes late.
  const auto until = std::chrono::steady_clock::now() + kGuard;
  std::string now = read();
  while (!done(now)) {
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error(what + "\n--- screen ---\n" + now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = read();
  }
  return now;
}

}  // namespace

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes behind each match, so matches never overlap: "aa" occurs once in "aaa".
  // `needle` must not be empty, as its length is the step.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TmuxTerminal::TmuxTerminal(const std::string& command, const std::map<std::string, std::string>& env,
                           int width, int height)
    : socket_(dir_.path() / "tmux.sock"), env_(env) {
  if (!env_.contains("PATH")) env_["PATH"] = "/usr/bin:/bin";
  run_tmux({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
            "sh", "-c", command});
  // The tmux server runs apart from the client that started it, so its pid has to be asked for.
  const std::string pid = run_tmux({"display-message", "-p", "#{pid}"});
  server_pid_ = std::stol(pid);
}

TmuxTerminal::~TmuxTerminal() {
  if (server_pid_ > 0) {
    ::kill(static_cast<pid_t>(server_pid_), SIGTERM);
    // Members are destroyed after this body, so the server is gone before dir_ removes the
    // directory holding its socket.
    wait_process_gone(server_pid_);
  }
}

std::vector<std::string> TmuxTerminal::tmux(std::vector<std::string> args) const {
  // tmux takes its server options only ahead of the command name.
  args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", socket_.string()});
  return args;
}

std::string TmuxTerminal::run_tmux(std::vector<std::string> args) const {
  ChildOptions options;
  options.env = env_;
  auto r = run_child(tmux(std::move(args)), options);
  if (r.exit_code != 0) throw std::runtime_error("tmux failed: " + r.err);
  return r.out;
}

void TmuxTerminal::type(const std::string& text) const {
  // With -l, "Enter" is typed as five letters, not pressed as a key.
  run_tmux({"send-keys", "-t", "t", "-l", text});
}

void TmuxTerminal::press(const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"send-keys", "-t", "t"};
  args.insert(args.end(), keys.begin(), keys.end());
  run_tmux(std::move(args));
}

void TmuxTerminal::resize(int width, int height) const {
  run_tmux({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string TmuxTerminal::visible() const { return run_tmux({"capture-pane", "-p", "-t", "t"}); }

std::string TmuxTerminal::screen() const {
  return run_tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "t"});
}

std::string TmuxTerminal::styled_screen() const {
  return run_tmux({"capture-pane", "-p", "-e", "-J", "-S", "-", "-t", "t"});
}

std::string TmuxTerminal::wait_for(const std::string& text, std::size_t count) const {
  return poll_screen([this] { return screen(); },
                     [&](const std::string& now) { return count_of(now, text) >= count; },
                     "not on the screen: " + text);
}

std::string TmuxTerminal::wait_for_last_row(const std::string& text) const {
  return poll_screen(
      [this] { return visible(); },
      [&](const std::string& rows) {
        // Blank rows below the text leave trailing newlines, cut off here. On an empty screen npos
        // + 1 wraps to 0, which gives an empty view.
        return std::string_view(rows).substr(0, rows.find_last_not_of('\n') + 1).ends_with(text);
      },
      "not the last row: " + text);
}

}  // namespace brelk::testing
