/*
 * Runs real /bin/sh children through run_child and checks the captured bytes, the exit code, the
 * time-out flag and which processes still live afterwards. One helper builds the spec, another
 * drives it on an io_context until no work is left, and a third also polls a condition and then
 * cancels the run. Outcome and captures land in one holder, which a test reads once the loop has
 * returned. Scripts that leave a process behind report its pid through their output or a file, so
 * the test can probe it or end it. Timing cases rely on wide gaps between deadline, grace and
 * sleeps.
 */
#include "exec/child_run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <memory>
#include <thread>
#include <vector>

#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// 1 MiB per stream. Tests that compare more output than this through whole() pass a larger limit.
constexpr std::size_t kLimit = 1 << 20;

// The outcome starts as an error, so a run that never stores its result fails the ok() check. The
// captures get no overflow file, and the holder must outlive the run because run_child appends to
// them by reference.
struct Captured {
  explicit Captured(std::size_t limit = kLimit) : out(limit, std::nullopt), err(limit, std::nullopt) {}
  Result<ChildOutcome> outcome = Error("not finished");
  OutputCapture out;
  OutputCapture err;
};

// The environment holds PATH alone, so the scripts do not depend on the variables of the test
// process. The default of 30 seconds is only a backstop for scripts that end by themselves.
ChildRunSpec shell(const std::string& script, std::uint64_t timeout = 30) {
  ChildRunSpec spec;
  spec.spawn.program = "/bin/sh";
  spec.spawn.argv0 = "sh";
  spec.spawn.args = {"-c", script};
  spec.spawn.env = {{"PATH", "/usr/bin:/bin"}};
  spec.timeout_seconds = timeout;
  return spec;
}

// io.run() returns only when the context has no work left, which covers the separate stdin task as
// well as the run. The coroutine may therefore use `spec` and `r` by reference.
void run(ChildRunSpec spec, Captured& r) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        r.outcome = co_await run_child(std::move(spec), r.out, r.err);
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
}

// Runs `spec` and stops the run (terminal cancellation) once `ready` holds,
// looked at every 10 ms.
void run_then_stop_when(ChildRunSpec spec, Captured& r, const std::function<bool()>& ready) {
  boost::asio::io_context io;
  // Bound to the completion handler below, this slot carries the stop into the coroutine. A
  // coroutine started by co_spawn reacts by default to terminal cancellation only, so a weaker
  // type would not reach the run.
  boost::asio::cancellation_signal signal;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        r.outcome = co_await run_child(std::move(spec), r.out, r.err);
      },
      boost::asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) { EXPECT_FALSE(e); }));
  boost::asio::steady_timer poll(io);
  // Each wait that finds `ready` false starts the next one, and after the signal none is started,
  // which lets io.run() return. `ready` must therefore become true at some point. The function
  // refers to itself, so it has to stay alive until the loop ends.
  std::function<void()> arm = [&] {
    poll.expires_after(std::chrono::milliseconds(10));
    poll.async_wait([&](boost::system::error_code) {
      if (ready()) {
        signal.emit(boost::asio::cancellation_type::terminal);
      } else {
        arm();
      }
    });
  };
  arm();
  io.run();
}

TEST(ChildRun, CollectsBothStreamsAndTheExitCode) {
  Captured r;
  // The last output has no newline, so the check also covers a final partial line.
  run(shell("echo out; echo err >&2; printf more; exit 7"), r);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
  EXPECT_EQ(r.outcome->exit, 7);
  EXPECT_FALSE(r.outcome->timed_out);
  EXPECT_EQ(r.out.whole(), "out\nmore");
  EXPECT_EQ(r.err.whole(), "err\n");
}

TEST(ChildRun, SignalDeathIsMinusOne) {
  Captured r;
  // $$ is the shell's own pid, so the direct child dies by the signal. What it printed before that
  // must still be captured.
  run(shell("echo before; kill -9 $$"), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome->exit, -1);
  EXPECT_EQ(r.out.whole(), "before\n");
}

TEST(ChildRun, AbsentStdinReadsAsEndOfInput) {
  Captured r;
  // cat has to see end of input at once. If standard input stayed open, it would wait until the
  // deadline and "done" would never be printed.
  run(shell("cat; echo done"), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.out.whole(), "done\n");
}

TEST(ChildRun, MegabytesThroughStdinAndBackDoNotDeadlock) {
  std::string payload;
  // Numbered lines make each position distinct, so a lost, repeated or swapped piece changes the
  // text. 6 MiB exceeds the 2 MiB write piece and a pipe's capacity, so feeding and reading must
  // overlap or both sides would block.
  for (int i = 0; payload.size() < (6u << 20); ++i) payload += std::to_string(i) + "\n";
  auto spec = shell("cat; cat /dev/null >&2");
  spec.stdin_bytes = payload;
  Captured r(16u << 20);
  run(std::move(spec), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome->exit, 0);
  EXPECT_EQ(r.out.total(), payload.size());
  EXPECT_TRUE(r.out.whole() == payload);
}

TEST(ChildRun, ChildThatStopsReadingStdinDoesNotHurtTheRun) {
  // head takes its five bytes and leaves most of the 8 MiB unread. The write then fails when the
  // shell exits, and that must not affect the exit code or the output.
  auto spec = shell("head -c 5; echo; echo fine");
  spec.stdin_bytes = std::string(8u << 20, 'z');
  Captured r;
  run(std::move(spec), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_EQ(r.outcome->exit, 0);
  EXPECT_EQ(r.out.whole(), "zzzzz\nfine\n");
}

TEST(ChildRun, DeadlineKillsTheChild) {
  Captured r;
  // exec replaces the shell with sleep, so the process killed after one second is the direct child
  // itself.
  run(shell("echo partial; exec sleep 30", 1), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_TRUE(r.outcome->timed_out);
}

TEST(ChildRun, ZeroTimeoutMeansOneSecond) {
  Captured r;
  // The two runs bracket the value: a child needing 0.3 s finishes, so 0 does not mean an
  // immediate deadline, and one needing 30 s is cut off, so it does not mean no limit.
  run(shell("sleep 0.3; echo made it", 0), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_FALSE(r.outcome->timed_out);
  EXPECT_EQ(r.out.whole(), "made it\n");

  Captured late;
  run(shell("sleep 30", 0), late);
  ASSERT_TRUE(late.outcome.ok());
  EXPECT_TRUE(late.outcome->timed_out);
}

TEST(ChildRun, GrandchildHoldingThePipesWhileTheChildWaitsIsKilledAtTheDeadline) {
  Captured r;
  // `wait` keeps the shell alive, so the deadline ends this run and not the grace. The background
  // sleep shares the process group and must die with it.
  run(shell("sleep 60 & echo $!; wait", 1), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_TRUE(r.outcome->timed_out);
  // atol gives 0 when no pid was printed, which the next assertion catches before the pid is used.
  long grandchild = std::atol(r.out.whole().c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::wait_process_gone(grandchild));
}

// Kills a background process a test left running, by its pid.
struct LeftRunning {
  long pid = 0;
  ~LeftRunning() {
    // Only a positive pid names a single process: kill with 0 would hit the test's own process
    // group.
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
};

TEST(ChildRun, BackgroundProcessHoldingThePipesDoesNotKeepTheRunPastTheChildsExit) {
  // The deadline and the background sleep are far beyond the bound below, so
  // only the end of the direct child can have ended the run.
  const auto started = std::chrono::steady_clock::now();
  Captured r;
  // The sleep inherits both pipes, so neither reaches end of file when the shell exits with 3.
  run(shell("sleep 600 & echo $!; echo gone >&2; exit 3", 500), r);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
  LeftRunning background{std::atol(r.out.whole().c_str())};
  ASSERT_GT(background.pid, 0);
  EXPECT_LT(took, std::chrono::seconds(120));
  EXPECT_FALSE(r.outcome->timed_out);
  EXPECT_EQ(r.outcome->exit, 3);
  EXPECT_EQ(r.out.whole(), std::to_string(background.pid) + "\n");
  EXPECT_EQ(r.err.whole(), "gone\n");
  // `ended` is the moment the shell exited, so it lies before the grace that followed.
  EXPECT_LT(r.outcome->ended, std::chrono::steady_clock::now());
  // Still running, and still ours to end.
  EXPECT_EQ(::kill(static_cast<pid_t>(background.pid), 0), 0);
  EXPECT_EQ(::kill(static_cast<pid_t>(background.pid), SIGKILL), 0);
  EXPECT_TRUE(testing::wait_process_gone(background.pid));
}

TEST(ChildRun, EverythingTheChildWroteBeforeLeavingABackgroundProcessIsKept) {
  // Far more than a pipe holds, so the last part is still in the pipe when
  // the child exits.
  TempDir dir;
  auto pid_file = dir.path() / "pid";
  constexpr std::size_t kBytes = 3'000'000;
  Captured r(16u << 20);
  // The pid goes to a file so that standard output is purely the 3,000,000 letters, and standard
  // error gets 100,000 zero bytes. Both sizes are compared exactly to show that the grace drains
  // both pipes.
  run(shell("sleep 600 & echo $! > '" + pid_file.string() + "'; head -c " + std::to_string(kBytes) +
                " /dev/zero | tr '\\0' a; head -c 100000 /dev/zero >&2",
            500),
      r);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
  LeftRunning background{std::atol(read_file(pid_file)->c_str())};
  ASSERT_GT(background.pid, 0);
  EXPECT_FALSE(r.outcome->timed_out);
  EXPECT_EQ(r.outcome->exit, 0);
  EXPECT_EQ(r.out.total(), kBytes);
  EXPECT_TRUE(r.out.whole() == std::string(kBytes, 'a'));
  EXPECT_EQ(r.err.total(), 100000u);
  EXPECT_EQ(::kill(static_cast<pid_t>(background.pid), 0), 0);
}

TEST(ChildRun, DeadlineDuringTheGraceStillGivesTheChildsOwnExit) {
  // The grace outlasts the deadline, so the deadline strikes inside it.
  auto spec = shell("sleep 600 & echo $!; exit 4", 1);
  spec.background_grace = std::chrono::hours(1);
  Captured r;
  run(std::move(spec), r);
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().message();
  LeftRunning background{std::atol(r.out.whole().c_str())};
  ASSERT_GT(background.pid, 0);
  // The exit code was already known when the deadline struck, so it only stops the reading. The
  // run is not a time-out and the group is not killed, as the probe below confirms.
  EXPECT_FALSE(r.outcome->timed_out);
  EXPECT_EQ(r.outcome->exit, 4);
  EXPECT_EQ(::kill(static_cast<pid_t>(background.pid), 0), 0);
}

TEST(ChildRun, BackgroundWorkWithItsOwnStreamsOutlivesANormalRun) {
  TempDir dir;
  auto marker = dir.path() / "marker";
  Captured r;
  // The subshell sends its streams to /dev/null, so the pipes close with the shell. The marker,
  // written half a second later, proves that a normal end kills nothing.
  run(shell("(sleep 0.5; echo late > '" + marker.string() + "') >/dev/null 2>&1 & echo $!"), r);
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_FALSE(r.outcome->timed_out);
  long background = std::atol(r.out.whole().c_str());
  ASSERT_TRUE(testing::wait_process_gone(background));
  EXPECT_EQ(*read_file(marker), "late\n");
}

TEST(ChildRun, StartFailureIsAnError) {
  auto spec = shell("true");
  // Only the program path is wrong, so the failure comes from starting the child, and the message
  // is the plain system text.
  spec.spawn.program = "/no/such/program";
  Captured r;
  run(std::move(spec), r);
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error().message(), "No such file or directory");
}

TEST(ChildRun, HugeOutputStaysWithinTheMemoryBoundAndReachesTheOverflowFile) {
  TempDir dir;
  // 300 MiB of letters and then "end\n" make 314,572,804 bytes, against 1 MiB held in memory.
  constexpr std::uint64_t kBytes = 300ull << 20;
  auto spec = shell("head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a; echo end");
  boost::asio::io_context io;
  OutputCapture out(kLimit, dir.path() / "stdout.tmp");
  OutputCapture err(kLimit, dir.path() / "stderr.tmp");
  Result<ChildOutcome> outcome = Error("not finished");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { outcome = co_await run_child(std::move(spec), out, err); },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(out.total(), kBytes + 4);
  EXPECT_LE(out.peak_held(), kLimit);
  EXPECT_EQ(out.tail().substr(out.tail().size() - 5), "aend\n");
  auto file = out.take_overflow_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(std::filesystem::file_size(*file), kBytes + 4);
  // Standard error stayed under its limit, so its overflow file must not exist.
  EXPECT_FALSE(path_exists(dir.path() / "stderr.tmp"));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

TEST(ChildRun, ManyRunsAtOnceOnSeveralThreadsStayApart) {
  constexpr int kRuns = 24;
  std::vector<std::unique_ptr<Captured>> runs;
  boost::asio::io_context io;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Captured>());
    // Each run has its own input, output and exit code, so mixed-up streams would show. Run 7
    // prints "7:" and 100,007 times 'h', then "e7" on standard error, and exits with 2.
    auto spec = shell("printf '%s:' " + std::to_string(i) + "; cat; echo e" + std::to_string(i) +
                          " >&2; exit " + std::to_string(i % 5),
                      i % 6 == 0 ? 1 : 30);
    // Runs 0, 6, 12 and 18 hit their one-second deadline. Their sleep never reads the input, which
    // is more than a default Linux pipe holds, so the stdin task is still writing when the child
    // is killed.
    if (i % 6 == 0) spec.spawn.args[1] = "exec sleep 30";
    spec.stdin_bytes = std::string(100000 + i, 'a' + i % 26);
    // The pointer stays valid while the vector grows, because growth moves the unique_ptr and not
    // the object it owns.
    Captured* r = runs.back().get();
    boost::asio::co_spawn(
        io,
        [r, spec = std::move(spec)]() mutable -> boost::asio::awaitable<void> {
          r->outcome = co_await run_child(std::move(spec), r->out, r->err);
        },
        boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // All four threads serve one context, so the steps of a single run may resume on different
  // threads.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  // The results are read only after the joins, which makes them visible here without a lock.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const Captured& r = *runs[i];
    ASSERT_TRUE(r.outcome.ok());
    if (i % 6 == 0) {
      EXPECT_TRUE(r.outcome->timed_out);
      continue;
    }
    EXPECT_EQ(r.outcome->exit, i % 5);
    EXPECT_EQ(r.out.whole(), std::to_string(i) + ":" + std::string(100000 + i, 'a' + i % 26));
    EXPECT_EQ(r.err.whole(), "e" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

TEST(ChildRun, CancelledRunKillsTheGroupAndGivesNoOutcome) {
  TempDir dir;
  // The shell creates the file before echo writes to it, so the stop condition also asks for
  // content.
  auto pid_file = dir.path() / "pid";
  Captured r;
  // Cancel once the grandchild is known to exist.
  run_then_stop_when(shell("sleep 60 & echo $! > '" + pid_file.string() + "'; echo started; wait"), r,
                     [&] { return path_exists(pid_file) && !read_file(pid_file)->empty(); });
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error().message(), "Operation canceled");
  EXPECT_TRUE(testing::wait_process_gone(std::atol(read_file(pid_file)->c_str())));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// The state letter of `pid` in /proc: 'Z' once it exited unreaped.
char process_state(long pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // A process that is gone has no stat file, which gives '?' and not 'Z'.
  if (!stat) return '?';
  // The name in parentheses may itself contain a parenthesis, so the last one counts. In "42 (sh)
  // Z 1" it is at index 6 and the state letter at 8.
  auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() ? '?' : (*stat)[close + 2];
}

TEST(ChildRun, StopDuringTheGraceKillsWhatTheChildLeftRunning) {
  TempDir dir;
  auto pid_file = dir.path() / "pids";
  // The pids are written to a temporary name and then moved, so the poll sees either no file or
  // both numbers.
  auto spec = shell("sleep 600 & echo $$ $! > '" + pid_file.string() + ".tmp'; mv '" +
                        pid_file.string() + ".tmp' '" + pid_file.string() + "'; exit 0",
                    500);
  spec.background_grace = std::chrono::hours(1);
  Captured r;
  // Stop once the direct child has exited (a zombie the run has not reaped:
  // it is in the grace by then).
  long child = 0, background = 0;
  run_then_stop_when(std::move(spec), r, [&] {
    if (child == 0 && path_exists(pid_file)) {
      std::istringstream(*read_file(pid_file)) >> child >> background;
    }
    // 'Z' needs the pid to be still unreaped, so it can neither be reused nor vanish while polled.
    return child > 0 && process_state(child) == 'Z';
  });
  ASSERT_GT(background, 0);
  ASSERT_FALSE(r.outcome.ok());
  EXPECT_EQ(r.outcome.error().message(), "Operation canceled");
  // Unlike a grace that runs out or meets the deadline, a stop inside it does kill the background
  // process.
  EXPECT_TRUE(testing::wait_process_gone(background));
}

}  // namespace
}  // namespace brelk
