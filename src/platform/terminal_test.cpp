// Raw mode on a real pseudo-terminal.
#include "platform/terminal.h"

#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// A pseudo-terminal pair. `slave` stays -1 if a step fails, which is what the tests assert on;
// O_NOCTTY keeps it from becoming the test's controlling terminal.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  struct termios mode() const {
    struct termios t {};
    ::tcgetattr(slave, &t);
    return t;
  }
};

// Compares the four flag words; c_cc, where enable() sets VMIN and VTIME, takes no part.
bool same_mode(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

TEST(RawTerminalModeTest, SwitchesOffLineEditingEchoAndSignalKeysAndPutsThemBack) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const struct termios before = pty.mode();
  // Without line editing on at the start, finding it off later would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    auto raw = RawTerminalMode::enable(pty.slave);
    ASSERT_TRUE(raw) << raw.error().message();
    const struct termios now = pty.mode();
    EXPECT_FALSE(now.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(now.c_oflag, before.c_oflag) << "output processing stays";
    EXPECT_FALSE(RawTerminalMode::enable(pty.slave)) << "one guard at a time";
  }
  // Also shows that the refused second enable() did not overwrite the saved mode.
  EXPECT_TRUE(same_mode(pty.mode(), before));
  auto again = RawTerminalMode::enable(pty.slave);
  ASSERT_TRUE(again);
  // The destructor runs restore() again at the end of the test and finds the guard inactive.
  again->restore();
  EXPECT_TRUE(same_mode(pty.mode(), before));
}

TEST(RawTerminalModeTest, NotATerminalIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // tcgetattr() fails on a pipe before any handler is installed or g_raw_active is set, so later
  // tests can still enable raw mode.
  EXPECT_FALSE(RawTerminalMode::enable(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

// The child switches the terminal to raw mode and then ends by `how`.
void expect_restored_after(void (*how)(), int expected_signal) {
  // The parent holds both ends open, so the mode can still be read after the child is gone.
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  const struct termios before = pty.mode();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto raw = RawTerminalMode::enable(pty.slave);
    // Status 3 means raw mode was refused and 4 that `how` returned; _exit() skips the atexit
    // restore.
    if (!raw) ::_exit(3);
    new RawTerminalMode(std::move(*raw));  // never destroyed: only the signal or exit restores
    how();
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Zero stands for a normal exit with status 0. Otherwise the child must die of the signal
  // itself, which shows that the handler raises it again after restoring.
  if (expected_signal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), expected_signal);
  } else {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(same_mode(pty.mode(), before));
}

TEST(RawTerminalModeTest, RestoredWhenTheProcessEnds) {
  expect_restored_after([] { ::raise(SIGTERM); }, SIGTERM);
  expect_restored_after([] { ::raise(SIGHUP); }, SIGHUP);
  expect_restored_after([] { std::exit(0); }, 0);
  // A crash of any thread of the client.
  expect_restored_after([] { std::abort(); }, SIGABRT);
  expect_restored_after([] { ::raise(SIGSEGV); }, SIGSEGV);
}

TEST(TerminalInputTest, InterruptSignalReadsAsCtrlCAndStopEndsReading) {
  auto input = TerminalInput::open();
  ASSERT_TRUE(input);
  ::raise(SIGINT);
  // raise() returns after the handler has run, so the wake byte is already in the pipe and this
  // read does not block.
  auto chunk = input->read();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->bytes, "\x03");
  EXPECT_FALSE(chunk->resized);
  ::raise(SIGWINCH);
  chunk = input->read();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->resized);
  EXPECT_EQ(chunk->bytes, "");
  // Empty bytes alone would mean the end; `resized` tells the two apart.
  EXPECT_FALSE(chunk->ended());
  input->stop();
  EXPECT_TRUE(input->read().value().ended());
  // The first read took the stop byte and wrote it back for this one.
  EXPECT_TRUE(input->read().value().ended()) << "stays stopped";
}

}  // namespace
}  // namespace brelk
