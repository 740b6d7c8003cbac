/*
 * Switches a terminal to raw mode and back, and turns signals into input events. Signal handlers
 * reach only globals, so the saved mode, the earlier signal actions and the wake descriptor live
 * at file scope, and each open or enable call refuses while its global is already in use. SIGINT
 * and SIGWINCH handlers write one byte to a pipe; TerminalInput polls that pipe beside standard
 * input, while InterruptWatch sleeps reading it. Globals are filled before the handlers that use
 * them are installed.
 */
#include "platform/terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

namespace {

// Written before the handlers that read them are installed; the handlers
// only call async-signal-safe functions.
int g_raw_fd = -1;
struct termios g_saved_mode;
std::atomic<bool> g_raw_active{false};

// The signals that end the process with the terminal still raw unless the
// mode is put back first: the polite ones and the crashes.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr std::size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
struct sigaction g_old_end[kEndSignalCount];

// The pipe end the handlers write to, -1 while no reader is open. Both open() functions also test
// it, which is what keeps TerminalInput and InterruptWatch from living together.
std::atomic<int> g_wake_fd{-1};
struct sigaction g_old_int;

constexpr char kWakeInterrupt = 'i';
constexpr char kWakeStop = 's';
constexpr char kWakeResize = 'w';
struct sigaction g_old_winch;

// Reached from restore(), exit() and the signal handler. The exchange lets one caller through, so
// a second call never applies the saved mode over a mode set later.
void put_mode_back() {
  if (g_raw_active.exchange(false)) ::tcsetattr(g_raw_fd, TCSANOW, &g_saved_mode);
}

// The last entry is taken without a comparison: SIGHUP stops at index 1, while SIGILL runs the
// loop out to index 7.
const struct sigaction& old_action(int sig) {
  std::size_t i = 0;
  while (i + 1 < kEndSignalCount && kEndSignals[i] != sig) ++i;
  return g_old_end[i];
}

void on_end_signal(int sig) {
  const int saved_errno = errno;
  put_mode_back();
  const struct sigaction& old = old_action(sig);
  // sa_handler is meaningful only without SA_SIGINFO. An earlier plain handler gets the signal
  // once the terminal is back, and decides itself whether the process goes on.
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
    errno = saved_errno;
    return;
  }
  // Ends the process the way the signal would have without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  // Still reached: the signal is blocked while its own handler runs, so the raised one stays
  // pending and ends the process when this function returns.
  errno = saved_errno;
}

void on_interrupt(int) {
  // The interrupted code may be between a failed call and its look at errno, so the write here
  // must not change it.
  const int saved_errno = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) (void)!::write(fd, &kWakeInterrupt, 1);
  errno = saved_errno;
}

void on_resize(int) {
  const int saved_errno = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) (void)!::write(fd, &kWakeResize, 1);
  errno = saved_errno;
}

void install(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Restarts interrupted reads and writes elsewhere in the process. poll() is not restarted by
  // this flag, hence the EINTR retry in TerminalInput::read().
  action.sa_flags = SA_RESTART;
  ::sigaction(sig, &action, old);
}

// A signal ignored before (nohup) stays ignored: nothing to restore for it.
void install_unless_ignored(int sig, void (*handler)(int), struct sigaction* old) {
  // `old` is filled even when the signal stays ignored, because restore() later reinstalls every
  // entry of g_old_end.
  struct sigaction current {};
  ::sigaction(sig, nullptr, &current);
  *old = current;
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return;
  install(sig, handler, old);
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(0) == 1; }

std::optional<std::size_t> terminal_columns() {
  struct winsize size {};
  // Some terminals answer with a zero size; that counts as not saying.
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

std::optional<std::size_t> terminal_rows() {
  struct winsize size {};
  if (::ioctl(1, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return std::nullopt;
  return size.ws_row;
}

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Result<RawTerminalMode> RawTerminalMode::enable(int fd) {
  if (g_raw_active.load()) return Error("терминал уже в сыром режиме");
  struct termios mode {};
  if (::tcgetattr(fd, &mode) != 0) return errno_error(errno);
  g_saved_mode = mode;
  g_raw_fd = fd;

  mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | ISIG | IEXTEN);
  // A read returns as soon as one byte is there, with no timeout.
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  static std::once_flag at_exit;
  // Registered once however often raw mode is enabled; at exit it does nothing if the mode is
  // already back.
  std::call_once(at_exit, [] { std::atexit(put_mode_back); });
  for (std::size_t i = 0; i < kEndSignalCount; ++i) {
    install_unless_ignored(kEndSignals[i], on_end_signal, &g_old_end[i]);
  }
  // Set before the switch, so a signal landing between the two still restores. Applying the saved
  // mode to an unchanged terminal does no harm.
  g_raw_active.store(true);
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    // Kept aside because restore() makes system calls that can overwrite errno.
    const int code = errno;
    // A fresh guard counts as active, so its restore() undoes the handlers installed above and
    // clears g_raw_active.
    RawTerminalMode failed;
    failed.restore();
    return errno_error(code);
  }
  return RawTerminalMode();
}

void RawTerminalMode::restore() {
  if (!active_) return;
  active_ = false;
  put_mode_back();
  for (std::size_t i = 0; i < kEndSignalCount; ++i) ::sigaction(kEndSignals[i], &g_old_end[i], nullptr);
}

Result<TerminalInput> TerminalInput::open() {
  if (g_wake_fd.load() >= 0) return Error("ввод терминала уже открыт");
  int fds[2];
  // Non-blocking, so a handler never hangs on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno_error(errno);
  g_wake_fd.store(fds[1]);
  install(SIGINT, on_interrupt, &g_old_int);
  install(SIGWINCH, on_resize, &g_old_winch);
  return TerminalInput(fds[0], fds[1]);
}

TerminalInput::TerminalInput(TerminalInput&& other) noexcept
    : wake_read_(other.wake_read_), wake_write_(other.wake_write_) {
  other.wake_read_ = -1;
  other.wake_write_ = -1;
}

TerminalInput::~TerminalInput() {
  // A moved-from object holds -1 and must leave the handlers and the pipe to its new owner.
  if (wake_write_ < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  // Withdrawn before the pipe closes: a handler loading it from here on sees -1 and writes
  // nothing.
  g_wake_fd.store(-1);
  ::close(wake_read_);
  ::close(wake_write_);
}

Result<TerminalInput::Chunk> TerminalInput::read() {
  while (true) {
    struct pollfd fds[2] = {{wake_read_, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // The pipe is looked at before standard input, so a stop or an interrupt wins over typed bytes
    // already waiting.
    if (fds[0].revents & POLLIN) {
      char wake[64];
      const ssize_t n = ::read(wake_read_, wake, sizeof wake);
      bool interrupted = false;
      bool resized = false;
      // One read merges what has gathered: "iiw" becomes a single Ctrl+C byte with `resized` set.
      // A stop byte in the batch overrides the rest.
      for (ssize_t i = 0; i < n; ++i) {
        if (wake[i] == kWakeStop) {
          // Left in the pipe for every later read.
          (void)!::write(wake_write_, &kWakeStop, 1);
          return Chunk{};
        }
        interrupted = interrupted || wake[i] == kWakeInterrupt;
        resized = resized || wake[i] == kWakeResize;
      }
      if (interrupted || resized)
        return Chunk{interrupted ? std::string(1, '\x03') : std::string(), resized};
    }
    // A hang-up or error can come without POLLIN; reading anyway fetches the end or the errno,
    // where skipping it would make poll() return at once forever.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // The terminal went away (EIO after a hang-up): the input is over.
        if (errno == EIO) return Chunk{};
        return errno_error(errno);
      }
      // At the end of input n is 0, and the empty chunk reports ended().
      return Chunk{std::string(buf, static_cast<std::size_t>(n))};
    }
  }
}

void TerminalInput::stop() { (void)!::write(wake_write_, &kWakeStop, 1); }

Result<std::string> read_stdin_chunk() {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    if (errno == EINTR || errno == EAGAIN) continue;
    // The terminal went away (EIO after a hang-up): the input is over.
    if (errno == EIO) return std::string();
    return errno_error(errno);
  }
}

Result<InterruptWatch> InterruptWatch::open() {
  if (g_wake_fd.load() >= 0) return Error("ввод терминала уже открыт");
  int fds[2];
  // Blocking reads: the waiting thread sleeps in read(2).
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  // A full pipe drops the byte in the handler: interrupts nobody took yet
  // are one interrupt anyway.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_wake_fd.store(fds[1]);
  install(SIGINT, on_interrupt, &g_old_int);
  return InterruptWatch(fds[0], fds[1]);
}

InterruptWatch::InterruptWatch(InterruptWatch&& other) noexcept
    : wake_read_(other.wake_read_), wake_write_(other.wake_write_) {
  other.wake_read_ = -1;
  other.wake_write_ = -1;
}

InterruptWatch::~InterruptWatch() {
  if (wake_write_ < 0) return;
  ::sigaction(SIGINT, &g_old_int, nullptr);
  g_wake_fd.store(-1);
  ::close(wake_read_);
  ::close(wake_write_);
}

bool InterruptWatch::wait() {
  while (true) {
    char wake = 0;
    const ssize_t n = ::read(wake_read_, &wake, 1);
    // Each byte is one SIGINT: three signals before the first call let three calls return at once.
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace brelk
