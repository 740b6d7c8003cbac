// A real terminal for a test: a tmux server of its own (socket in a temp
// directory, no configuration file) with one window running a shell command.
// The test types into it and reads its screen. The server is killed by its
// pid at the end of the scope.
#ifndef BRELK_TESTS_SUPPORT_TMUX_TERMINAL_H_
#define BRELK_TESTS_SUPPORT_TMUX_TERMINAL_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brelk::testing {

class TmuxTerminal {
 public:
  // Starts `command` (run by sh -c) in a `width` x `height` window with
  // exactly `env` (plus what tmux sets, such as TERM). Throws
  // std::runtime_error when tmux does not start.
  TmuxTerminal(const std::string& command, const std::map<std::string, std::string>& env,
               int width = 200, int height = 50);
  ~TmuxTerminal();
  TmuxTerminal(const TmuxTerminal&) = delete;
  TmuxTerminal& operator=(const TmuxTerminal&) = delete;

  // Types `text` literally.
  void type(const std::string& text) const;
  // Presses keys by tmux name: "Enter", "C-c", "C-d", "BSpace", "Up".
  void press(const std::vector<std::string>& keys) const;

  // Resizes the window; the program in it gets SIGWINCH.
  void resize(int width, int height) const;

  // The visible screen alone, row by row as drawn (wrapped lines apart).
  std::string visible() const;
  // The screen and its scroll-back, wrapped lines joined.
  std::string screen() const;
  // screen() with the cells' colours and attributes as escape sequences.
  std::string styled_screen() const;
  // The screen once it holds `text` at least `count` times; throws with the
  // screen after a generous guard time.
  std::string wait_for(const std::string& text, std::size_t count = 1) const;
  // The visible screen once its last row that is not empty ends with `text`
  // (where a prompt stands); throws like wait_for.
  std::string wait_for_last_row(const std::string& text) const;

  // A directory for the test's own files, removed with the terminal.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::vector<std::string> tmux(std::vector<std::string> args) const;
  std::string run_tmux(std::vector<std::string> args) const;

  TempDir dir_;
  std::filesystem::path socket_;
  std::map<std::string, std::string> env_;
  long server_pid_ = -1;
};

// Occurrences of `needle` in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_TMUX_TERMINAL_H_
