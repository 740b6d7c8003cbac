/*
 * Runs real children, mostly short shell scripts that report their own arguments, descriptors,
 * group and signal state, and compares that with what the request asked for. shell builds the
 * request, and finish drains the pipes, waits for the exit code and reaps. Where timing matters, a
 * test first reads a line from the child, so that it acts only once the script is ready. Detached
 * children have no owning object, so their tests find out through a log file and /proc how they
 * are doing.
 */
#include "platform/spawn.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Takes over `fd` and closes it. On a pipe the end comes only when every writer has closed, so a
// background process that kept the stream would hold this up.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Finished {
  std::string out, err;
  // As peek_exit gives it: the exit code, or -1 for a death by signal.
  int exit = 0;
};

// Reads both pipes in turn; fine for children that print little.
Finished finish(ChildProcess& child) {
  ::close(child.take_stdin_fd());
  ::close(child.take_pidfd());
  Finished f;
  // Standard output is read to its end before standard error is looked at. A child that filled the
  // error pipe meanwhile would block, and so would this read.
  f.out = read_all(child.take_stdout_fd());
  f.err = read_all(child.take_stderr_fd());
  // The streams can end a little before the process does, so the code is polled until it appears.
  for (;;) {
    auto code = child.peek_exit();
    EXPECT_TRUE(code.ok());
    if (code.ok() && *code) {
      // One star opens the Result, the other the optional inside it.
      f.exit = **code;
      break;
    }
    ::usleep(1000);
  }
  // peek_exit has seen the exit but left the zombie, so reaping must succeed at once.
  EXPECT_TRUE(child.try_reap());
  return f;
}

SpawnRequest shell(const std::string& script) {
  SpawnRequest r;
  r.program = "/bin/sh";
  r.argv0 = "sh";
  // After -c and the script, further words become $0, $1 and so on; tests that need them add to
  // args.
  r.args = {"-c", script};
  r.env = {{"PATH", "/usr/bin:/bin"}};
  return r;
}

TEST(Spawn, ChildGetsExactlyItsArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  auto req = shell("head -c 3 /proc/$$/cmdline; printf '%s|' \"$0\" \"$1\" \"$2\"; pwd; env | sort");
  // Here zero becomes $0, `a b` becomes $1 and the empty string $2. A start that joined and split
  // the words again would lose the space and the empty one.
  req.args = {"-c", req.args[1], "zero", "a b", ""};
  req.env = {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  req.cwd = dir.path();
  auto child = spawn_child(req);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto f = finish(*child);
  auto canonical = std::filesystem::canonical(dir.path()).string();
  // The length is explicit because the text holds a NUL: 3 bytes of cmdline (`sh` and its NUL) and
  // 10 of `zero|a b||` make 13. PWD is set by the shell itself and is not part of the request.
  EXPECT_EQ(f.out, std::string("sh\0zero|a b||", 13) + canonical +
                       "\nONLY=this\nPATH=/usr/bin:/bin\nPWD=" + canonical + "\n");
  EXPECT_EQ(f.exit, 0);
}

TEST(Spawn, ChildLeadsItsOwnGroupWithDefaultSignalsAndOnlyStandardDescriptors) {
  // With SIGPIPE ignored here, a clear bit in the child proves that the action was reset rather
  // than merely inherited.
  ignore_broken_pipe_signal();
  // Another live child keeps its pipes open in this process meanwhile.
  auto other = spawn_child(shell("sleep 5"));
  ASSERT_TRUE(other.ok());
  auto child = spawn_child(shell(
      // No pipeline: the shell's own pipe ends would show up in the listing.
      "echo $$; cut -d' ' -f5 /proc/$$/stat; ls -m /proc/$$/fd; "
      "grep -E '^Sig(Ign|Blk)' /proc/$$/status | cut -f2"));
  ASSERT_TRUE(child.ok());
  auto f = finish(*child);
  auto pid = std::to_string(child->pid());
  // Field 5 of stat is the process group. That it equals the shell's pid shows the child leads its
  // group.
  std::string expected_head = pid + "\n" + pid + "\n0, 1, 2\n";
  ASSERT_EQ(f.out.substr(0, expected_head.size()), expected_head);
  std::istringstream masks(f.out.substr(expected_head.size()));
  std::string blocked, ignored;
  // The status file lists SigBlk before SigIgn, whatever the order in the grep pattern.
  masks >> blocked >> ignored;
  EXPECT_EQ(blocked, "0000000000000000");
  unsigned long long ignored_mask = std::stoull(ignored, nullptr, 16);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
    // Signal n is bit n-1 of the mask; SIGPIPE, number 13, is 0x1000.
    EXPECT_EQ(ignored_mask & (1ull << (sig - 1)), 0u) << sig;
  }
  other->kill_group();
}

TEST(Spawn, ChildTiedToItsParentGetsTheSameSetUp) {
  ignore_broken_pipe_signal();
  auto other = spawn_child(shell("sleep 5"));
  ASSERT_TRUE(other.ok());
  // No pipeline here: the shell's own pipe ends would show up in the listing.
  auto req = shell("echo $$; cut -d' ' -f5 /proc/$$/stat; ls -m /proc/$$/fd; pwd; echo \"$0|$ONLY\"");
  // Follows the script in args, so the shell sees it as $0.
  req.args.push_back("zero");
  req.env = {{"ONLY", "this"}, {"PATH", "/usr/bin:/bin"}};
  TempDir dir;
  req.cwd = dir.path();
  // This sends spawn_child through fork and exec, where each step is done by hand and has to match
  // what posix_spawn gives in the test above.
  req.parent_death_signal = SIGKILL;
  auto child = spawn_child(req);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto f = finish(*child);
  auto pid = std::to_string(child->pid());
  EXPECT_EQ(f.out, pid + "\n" + pid + "\n0, 1, 2\n" + std::filesystem::canonical(dir.path()).string() +
                       "\nzero|this\n");
  other->kill_group();

  // On this path the exec error comes back through the report pipe, and must read just like one
  // from posix_spawn.
  auto missing = shell("");
  missing.program = dir.path() / "nothing-here";
  missing.parent_death_signal = SIGKILL;
  auto failed = spawn_child(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "No such file or directory");
}

TEST(Spawn, TiedChildGetsItsSignalWhenTheStartingThreadEnds) {
  // SIGKILL cannot be trapped, so peek_exit gives -1; SIGTERM runs the trap, which exits with 3.
  struct Case {
    int signal;
    int exit;  // -1: ended by the signal
  } cases[] = {{SIGKILL, -1}, {SIGTERM, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // Lives outside the thread. Inside it, the destructor would kill the child as the thread ended
    // and hide whether the death signal came.
    std::optional<ChildProcess> child;
    // The script waits on a background sleep because a shell puts off its trap until a foreground
    // command ends, whereas `wait` is interrupted at once.
    std::thread starter([&] {
      // A child that handles SIGTERM ends in its own way; the thread ends
      // once the handler is in place.
      auto req = shell("trap 'exit 3' TERM; echo ready; sleep 30 & wait");
      req.stdin_source = req.stderr_source = StreamSource::kNull;
      req.parent_death_signal = c.signal;
      auto started = spawn_child(req);
      if (!started.ok()) return;
      child.emplace(std::move(*started));
      const int out = child->take_stdout_fd();
      char byte = 0;
      while (::read(out, &byte, 1) == 1 && byte != '\n') {
      }
      ::close(out);
    });
    // The signal is tied to the thread that forked, so the join is enough to bring it about while
    // the process lives on.
    starter.join();
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_exit_for(std::chrono::seconds(10)));
    auto code = child->peek_exit();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.exit);
  }
}

TEST(Spawn, TerminateAsksTheGroupToEndAndTheWaitIsBounded) {
  // The signal goes to the whole group and so ends the running sleep too, which lets the shell
  // reach its trap without delay.
  auto req = shell("trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  auto child = spawn_child(req);
  ASSERT_TRUE(child.ok());
  // A TERM before the trap is set would end the shell by the signal.
  const int out = child->take_stdout_fd();
  // Exactly the length of the line `ready` with its line feed.
  char ready[6] = {};
  const ssize_t got = ::read(out, ready, sizeof ready);
  ::close(out);
  ASSERT_EQ(got, 6);
  EXPECT_EQ(std::string_view(ready, 6), "ready\n");
  // The script loops for ever, so the 200 ms must run out.
  EXPECT_FALSE(child->wait_exit_for(std::chrono::milliseconds(200)));
  child->terminate_group();
  EXPECT_TRUE(child->wait_exit_for(std::chrono::seconds(10)));
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 7);
}

TEST(Spawn, ExitCodesAndSignalDeath) {
  // 255 is the highest exit code and must not be confused with the -1 of a death by signal.
  struct Case {
    const char* script;
    int exit;
  } cases[] = {{"exit 0", 0},
               {"exit 3", 3},
               {"exit 255", 255},
               {"kill -9 $$", -1},
               {"kill -TERM $$", -1}};
  for (const auto& c : cases) {
    auto child = spawn_child(shell(c.script));
    ASSERT_TRUE(child.ok());
    EXPECT_EQ(finish(*child).exit, c.exit) << c.script;
  }
}

TEST(Spawn, PeekDoesNotReapSoTheGroupCanStillBeKilled) {
  // The leader exits at once; its background child stays in the group.
  auto child = spawn_child(shell("sleep 60 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(child.ok());
  ::close(child->take_stdin_fd());
  ::close(child->take_stderr_fd());
  ::close(child->take_pidfd());
  // Returns although the background sleep goes on, because its output was sent to /dev/null and it
  // holds no end of this pipe.
  long grandchild = std::atol(read_all(child->take_stdout_fd()).c_str());
  ASSERT_GT(grandchild, 0);
  std::optional<int> code;
  while (!code) {
    auto peeked = child->peek_exit();
    ASSERT_TRUE(peeked.ok());
    code = *peeked;
  }
  EXPECT_EQ(*code, 0);
  // Signal 0 is not delivered and only tests that the process exists: the sleep has outlived its
  // leader.
  EXPECT_EQ(::kill(static_cast<pid_t>(grandchild), 0), 0);
  // The leader is a zombie by now, and that keeps the group id reserved, so the kill still reaches
  // the sleep. Only then is the leader reaped.
  child->kill_group();
  EXPECT_TRUE(child->try_reap());
  EXPECT_TRUE(testing::wait_process_gone(grandchild));
}

TEST(Spawn, DroppingAnUnreapedChildKillsItsWholeGroup) {
  long grandchild = 0;
  {
    // The exec turns the shell into a second sleep, so the leader is still running when `child`
    // goes out of scope and the destructor has both to kill.
    auto child = spawn_child(shell("sleep 60 & echo $!; exec sleep 60"));
    ASSERT_TRUE(child.ok());
    int out = child->take_stdout_fd();
    // Read up to the line feed only: both sleeps hold the pipe open, so reading to the end would
    // take a minute.
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    grandchild = std::atol(line.c_str());
    ASSERT_GT(grandchild, 0);
  }
  EXPECT_TRUE(testing::wait_process_gone(grandchild));
}

// What descriptor `fd` of this process is, as /proc names it.
std::string own_stream(int fd) {
  char buf[4096];
  auto link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // `closed` is also what the script below prints when its readlink fails, so a stream that is
  // closed here compares equal when inherited.
  return n < 0 ? "closed" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(Spawn, EachStandardStreamIsAPipeOursOrDevNullAsAsked) {
  using S = StreamSource;
  struct Case {
    S in, out, err;
  } cases[] = {{S::kPipe, S::kPipe, S::kPipe},
               {S::kNull, S::kInherit, S::kNull},
               {S::kInherit, S::kNull, S::kPipe},
               {S::kPipe, S::kInherit, S::kInherit}};
  for (const auto& c : cases) {
    TempDir dir;
    auto links = dir.path() / "links";
    // The shell's own streams must stay as they are while readlink looks.
    auto req = shell(
        "exec 3>'" + links.string() +
        "'; for fd in 0 1 2; do echo \"$(readlink /proc/$$/fd/$fd || echo closed)\" >&3; done");
    req.stdin_source = c.in;
    req.stdout_source = c.out;
    req.stderr_source = c.err;
    auto child = spawn_child(req);
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Taking the ends makes this test their owner: it checks for -1 where no pipe was asked for,
    // and closes the others itself.
    int ends[3] = {child->take_stdin_fd(), child->take_stdout_fd(), child->take_stderr_fd()};
    // Waiting before reading is fine here, as the script writes its findings to the file through
    // descriptor 3 and not to a pipe that could fill up.
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);

    std::istringstream seen(read_all(::open(links.c_str(), O_RDONLY | O_CLOEXEC)));
    const S sources[3] = {c.in, c.out, c.err};
    for (int fd = 0; fd < 3; ++fd) {
      std::string line;
      std::getline(seen, line);
      switch (sources[fd]) {
        case S::kPipe:
          // A search from position 0 tests for the prefix; the rest of the link is an inode
          // number.
          EXPECT_EQ(line.rfind("pipe:", 0), 0u) << fd << ": " << line;
          EXPECT_GE(ends[fd], 0) << fd;
          break;
        case S::kInherit:
          EXPECT_EQ(line, own_stream(fd)) << fd;
          EXPECT_EQ(ends[fd], -1) << fd;
          break;
        case S::kNull:
          EXPECT_EQ(line, "/dev/null") << fd;
          EXPECT_EQ(ends[fd], -1) << fd;
          break;
      }
      if (ends[fd] >= 0) ::close(ends[fd]);
    }
  }
}

TEST(Spawn, ASharedGroupChildKeepsOurGroupMaskAndInheritedDescriptors) {
  ignore_broken_pipe_signal();
  // Inherited without close-on-exec, as a jobserver's descriptor would be.
  int inherited = ::open("/dev/null", O_RDONLY);
  // Must lie above the standard streams, which a child of either group has.
  ASSERT_GE(inherited, 3);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocked in this thread, whose mask a child inherits unless the spawn empties it. The old mask
  // is put back at the end.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  struct Case {
    ChildGroup group;
    bool same_group, sees_descriptor, usr1_blocked;
  } cases[] = {{ChildGroup::kOwn, false, false, false}, {ChildGroup::kShared, true, true, true}};
  for (const auto& c : cases) {
    auto req = shell("cut -d' ' -f5 /proc/$$/stat; [ -e /proc/$$/fd/" + std::to_string(inherited) +
                     " ] && echo yes || echo no");
    req.group = c.group;
    auto child = spawn_child(req);
    ASSERT_TRUE(child.ok());
    auto f = finish(*child);
    std::istringstream lines(f.out);
    long pgid = 0;
    std::string sees;
    lines >> pgid >> sees;
    // A child of its own group shows its pid as the group, a shared one shows ours; the two checks
    // must flip together.
    EXPECT_EQ(pgid == ::getpgrp(), c.same_group) << f.out;
    EXPECT_EQ(pgid == child->pid(), !c.same_group) << f.out;
    EXPECT_EQ(sees, c.sees_descriptor ? "yes" : "no");

    // Straight to grep: a shell would clear its signal mask.
    auto masks_req = req;
    masks_req.program = "/usr/bin/grep";
    masks_req.argv0 = "grep";
    masks_req.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    auto masks_child = spawn_child(masks_req);
    ASSERT_TRUE(masks_child.ok());
    std::istringstream masks(finish(*masks_child).out);
    std::string blocked_label, blocked, ignored_label, ignored;
    // The labels are kept in this output, so names and masks alternate.
    masks >> blocked_label >> blocked >> ignored_label >> ignored;
    ASSERT_EQ(blocked_label, "SigBlk:");
    ASSERT_EQ(ignored_label, "SigIgn:");
    unsigned long long blocked_mask = std::stoull(blocked, nullptr, 16);
    EXPECT_EQ((blocked_mask & (1ull << (SIGUSR1 - 1))) != 0, c.usr1_blocked) << blocked;
    // Default for SIGPIPE either way, though this process ignores it.
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(inherited);
}

TEST(Spawn, KillingASharedGroupChildKillsOnlyTheChild) {
  auto req = shell("exec sleep 60");
  req.group = ChildGroup::kShared;
  auto child = spawn_child(req);
  ASSERT_TRUE(child.ok());
  // Were this to signal the whole group, it would kill the test itself.
  child->kill_group();
  // SIGKILL leaves no exit code, so the status is empty rather than -1.
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, std::nullopt);
  // The first wait has reaped the child, so there is nothing left to wait for.
  EXPECT_FALSE(child->wait().ok());
}

TEST(Spawn, PathSearchFindsBareNamesAndTakesSlashedOnesFromTheChildsDirectory) {
  TempDir dir;
  auto tool = dir.path() / "tool";
  ASSERT_TRUE(write_file(tool, "#!/bin/sh\necho from-tool\n"));
  // Gives the script its execute bit, without which even the search could not start it.
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // The tool exists only in the child's directory. With the search on, ./tool is resolved after
  // the directory change and starts; with it off, the path is fixed to the test's own directory
  // first and must fail. The bare name sh needs PATH in the same way.
  struct Case {
    const char* program;
    bool search;
    std::string out;  // empty: must fail to start
  } cases[] = {{"./tool", true, "from-tool\n"},
               {"./tool", false, ""},
               {"sh", true, "from-sh\n"},
               {"sh", false, ""}};
  for (const auto& c : cases) {
    auto req = shell("echo from-sh");
    req.program = c.program;
    req.search_path = c.search;
    req.cwd = dir.path();
    auto child = spawn_child(req);
    if (c.out.empty()) {
      EXPECT_FALSE(child.ok()) << c.program << " " << c.search;
      continue;
    }
    ASSERT_TRUE(child.ok()) << c.program << ": " << child.error().message();
    auto f = finish(*child);
    EXPECT_EQ(f.out, c.out) << c.program;
  }
}

TEST(Spawn, StartFailuresCarryTheSystemDescription) {
  auto missing = shell("true");
  missing.program = "/nonexistent/program";
  auto r = spawn_child(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No such file or directory");

  // The program is fine here; the failure comes from the directory change in the child, yet
  // spawn_child still has to return it as an error.
  auto bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent-dir";
  auto r2 = spawn_child(bad_dir);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "No such file or directory");

  // The third case is a file that exists but has no execute bit, so the text differs from that of
  // a missing one.
  TempDir dir;
  auto plain = dir.path() / "plain";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
  auto not_exec = shell("true");
  not_exec.program = plain;
  auto r3 = spawn_child(not_exec);
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().message(), "Permission denied");
}

TEST(Spawn, ExecutableFileCheck) {
  TempDir dir;
  auto script = dir.path() / "tool";
  auto plain = dir.path() / "data";
  ::close(::open(script.c_str(), O_CREAT | O_WRONLY, 0755));
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY, 0644));
  EXPECT_TRUE(is_executable_file(script));
  EXPECT_FALSE(is_executable_file(plain));
  // A directory usually has execute bits too, and is refused because it is not a regular file.
  EXPECT_FALSE(is_executable_file(dir.path()));
  EXPECT_FALSE(is_executable_file(dir.path() / "missing"));
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// Waits for `path` to hold a line feed; the detached child is not ours to wait for.
std::string wait_for_output(const std::filesystem::path& path) {
  // A safety stop only: a loaded machine may take a while to run the child.
  for (int i = 0; i < 3000; ++i) {
    // Opened afresh in each round to see what has been appended. 3000 rounds of 10 ms give up
    // after about 30 seconds with an empty string.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The scripts print this line last, so text that holds it is complete.
    if (text.find("end\n") != std::string::npos) return text;
    ::usleep(10000);
  }
  return {};
}

TEST(SpawnDetached, LeadsItsOwnSessionReadsNullAndAppendsToItsLog) {
  TempDir dir;
  const auto log = dir.path() / "child.log";
  { std::ofstream(log) << "before\n"; }
  // Field 6 of /proc/<pid>/stat is the session id; stdin must read as empty.
  auto pid = spawn_detached(shell("echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; "
                                  "cat; echo err >&2; echo end"),
                            log);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  auto text = wait_for_output(log);
  auto p = std::to_string(*pid);
  // The line `before` proves that the log is appended to and not cut. The two equal ids show a
  // session leader, and nothing between /dev/null and err shows that cat read an empty input.
  EXPECT_EQ(text, "before\n" + p + "\n" + p + "\n/dev/null\nerr\nend\n");
  EXPECT_TRUE(testing::wait_process_gone(*pid));
}

TEST(SpawnDetached, ChildHoldsOnlyItsStandardStreams) {
  TempDir dir;
  const auto log = dir.path() / "child.log";
  // The shell turns into sleep, so what it holds is what it was given.
  auto pid = spawn_detached(shell("echo ready; exec sleep 30"), log);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  std::vector<std::string> fds;
  const auto proc = std::filesystem::path("/proc") / std::to_string(*pid);
  const auto fd_dir = proc / "fd";
  // sleep opens its locale files for a moment after the exec: look once it
  // sleeps (its kernel wait channel, else the system call it is blocked in).
  const auto first_line = [&](const char* name) {
    std::ifstream file(proc / name);
    std::string line;
    std::getline(file, line);
    return line;
  };
  // The name is checked along with the wait state because the shell runs under the same pid until
  // its exec.
  for (int i = 0; i < 3000; ++i) {
    if (first_line("comm") == "sleep" &&
        (first_line("wchan").find("nanosleep") != std::string::npos ||
         first_line("syscall").starts_with("230 ") || first_line("syscall").starts_with("35 "))) {
      break;
    }
    ::usleep(10000);
  }
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
    fds.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(fds.begin(), fds.end());
  ::kill(*pid, SIGKILL);
  EXPECT_TRUE(testing::wait_process_gone(*pid));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(SpawnDetached, LooksTheProgramUpInPathWhenAsked) {
  TempDir dir;
  const auto log = dir.path() / "child.log";
  SpawnRequest r = shell("echo end");
  // A bare name, which without search_path would be taken as a file in the test's own directory.
  r.program = "sh";
  r.search_path = true;
  auto pid = spawn_detached(r, log);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  EXPECT_EQ(wait_for_output(log), "end\n");
  EXPECT_TRUE(testing::wait_process_gone(*pid));
}

TEST(SpawnDetached, StartFailureIsReported) {
  SpawnRequest r = shell("true");
  r.program = "/nonexistent/program";
  auto pid = spawn_detached(r);
  // The failed exec is reported to the caller, so a missing program gives an error and not the pid
  // of a child that has already died.
  ASSERT_FALSE(pid.ok());
  EXPECT_FALSE(pid.error().message().empty());
}

}  // namespace
}  // namespace brelk
