// The terminal under the process's standard streams: whether there is one,
// its raw mode, and the byte-level input and output of the terminal front
// end.
#ifndef BRELK_PLATFORM_TERMINAL_H_
#define BRELK_PLATFORM_TERMINAL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

bool stdin_is_terminal();

// The whole text in one write(2) to standard output (more only when the
// system takes part of it); failures are ignored, as for any terminal print.
void write_stdout(std::string_view bytes);

// Raw mode on the terminal at `fd`: no canonical mode, no echo, no signal
// keys (Ctrl+C and Ctrl+D arrive as bytes), output processing kept so a line
// feed still returns the carriage. The mode in force before comes back when
// the guard goes, and also when the process ends by exit(), SIGTERM, SIGHUP,
// SIGQUIT or a crash (SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL) while the
// guard lives. One guard at a time per process.
class RawTerminalMode {
 public:
  static Result<RawTerminalMode> enable(int fd = 0);

  RawTerminalMode(RawTerminalMode&& other) noexcept : active_(other.active_) { other.active_ = false; }
  RawTerminalMode& operator=(RawTerminalMode&&) = delete;
  RawTerminalMode(const RawTerminalMode&) = delete;
  RawTerminalMode& operator=(const RawTerminalMode&) = delete;
  ~RawTerminalMode() { restore(); }

  // Puts the earlier mode back now; later calls do nothing.
  void restore();

 private:
  RawTerminalMode() = default;
  bool active_ = true;
};

// The width of the terminal at standard output in columns; none when it is
// not a terminal or does not say.
std::optional<std::size_t> terminal_columns();
// Its height in rows, likewise.
std::optional<std::size_t> terminal_rows();

// Standard input read in raw mode by one reader thread. A SIGINT sent to the
// process while this lives is read as the Ctrl+C byte, so an interrupt from
// outside is the same input event as the key; a SIGWINCH is reported as a
// resize. One at a time per process.
class TerminalInput {
 public:
  struct Chunk {
    std::string bytes;
    bool resized = false;  // the window changed size since the last read
    // The end of input or stop(): nothing more will come.
    bool ended() const { return bytes.empty() && !resized; }
  };

  static Result<TerminalInput> open();

  TerminalInput(TerminalInput&& other) noexcept;
  TerminalInput& operator=(TerminalInput&&) = delete;
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;
  ~TerminalInput();

  // Blocks until input arrives or the window is resized; ended at the end
  // of input and after stop().
  Result<Chunk> read();
  // Makes a blocked or later read() return empty. Safe from any thread.
  void stop();

 private:
  TerminalInput(int wake_read, int wake_write) : wake_read_(wake_read), wake_write_(wake_write) {}

  int wake_read_ = -1;
  int wake_write_ = -1;
};

// What standard input has now, waiting until something arrives; empty at
// the end of input.
Result<std::string> read_stdin_chunk();

// SIGINT taken as input while this lives: the process goes on, and the
// signal wakes wait() on whichever thread calls it. Shares the signal's
// handling with TerminalInput, so only one of the two lives at a time.
class InterruptWatch {
 public:
  static Result<InterruptWatch> open();

  InterruptWatch(InterruptWatch&& other) noexcept;
  InterruptWatch& operator=(InterruptWatch&&) = delete;
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  ~InterruptWatch();

  // Blocks until the next SIGINT; false when the watch cannot wait any more.
  bool wait();

 private:
  InterruptWatch(int wake_read, int wake_write) : wake_read_(wake_read), wake_write_(wake_write) {}

  int wake_read_ = -1;
  int wake_write_ = -1;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_TERMINAL_H_
