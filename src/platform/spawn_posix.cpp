/*
 * Starts child processes through posix_spawn, or through fork and exec when a parent-death signal
 * is asked for, and follows each owned child until it is reaped. spawn_child opens the pipes,
 * prepares streams, group and signals, starts the program and hands the parent's pipe ends and a
 * pidfd to a ChildProcess. spawn_detached starts a session leader and returns its pid alone. In
 * ChildProcess, reaped_ gates signalling and waiting: while it is false the pid still belongs to
 * this child.
 */
#include "platform/spawn.h"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
// glibc 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/descriptor_posix.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// Moves `fd` above the standard descriptors, so the child's dup2 onto 0-2
// never overwrites one of our own pipe ends (possible when the core itself
// runs with a standard stream closed).
Status lift_above_standard(int& fd) {
  if (fd > 2) return {};
  // Takes the lowest free descriptor from 3 up and keeps close-on-exec. If pipe2 returned 0 and 1,
  // the ends become 3 and 4 when those are free.
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return errno_error(errno);
  ::close(fd);
  fd = lifted;
  return {};
}

// Owns both ends, so every early return closes them. An end that is to outlive the Pipe must be
// swapped for -1 first.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Status open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  // Both ends are stored before either is lifted, so that a failed lift leaves them to the
  // destructor.
  p.read = fds[0];
  p.write = fds[1];
  if (auto s = lift_above_standard(p.read); !s) return s;
  return lift_above_standard(p.write);
}

// Signals a child should start with their default action whatever the core
// does with them (the core ignores SIGPIPE and may catch the others).
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD, SIGALRM,
                                     SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ, SIGWINCH};

// Holds the file actions and attributes of one child for the length of the posix_spawn call.
// prepare must succeed before actions() and attr() are used, and it runs once, since each call
// would append its actions again.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // `child_ends` holds the child's end of each pipe, -1 where none is made.
  Status prepare(const SpawnRequest& request, const StreamSource (&sources)[3],
                 const int (&child_ends)[3]) {
    int rc = 0;
    // The child runs file actions in the order they are added here: streams, then closefrom, then
    // the directory change. With closefrom first, the pipe ends would be gone before dup2 could
    // copy them.
    for (int fd = 0; fd < 3 && rc == 0; ++fd) {
      switch (sources[fd]) {
        case StreamSource::kPipe:
          // The copy does not carry close-on-exec, so it survives the exec while the original end
          // closes. This relies on the source differing from `fd`, which lift_above_standard
          // ensures.
          rc = ::posix_spawn_file_actions_adddup2(&actions_, child_ends[fd], fd);
          break;
        case StreamSource::kNull:
          rc = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null",
                                                  fd == 0 ? O_RDONLY : O_WRONLY, 0);
          break;
        case StreamSource::kInherit:
          break;
      }
    }
    const bool own_group = request.group == ChildGroup::kOwn;
    // Descriptors the core inherited without close-on-exec stop here too.
    if (rc == 0 && own_group) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && request.cwd) {
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, request.cwd->c_str());
    }
    // The posix_spawn helpers return the error number instead of setting errno, so rc is what gets
    // converted.
    if (rc != 0) return errno_error(rc);

    sigset_t defaulted;
    sigemptyset(&defaulted);
    if (own_group) {
      for (int sig : kDefaultedSignals) sigaddset(&defaulted, sig);
    } else {
      sigaddset(&defaulted, SIGPIPE);
    }
    sigset_t empty;
    sigemptyset(&empty);
    short flags = POSIX_SPAWN_SETSIGDEF;
    // A shared child gets neither flag and so inherits our group and signal mask.
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
    rc = ::posix_spawnattr_setflags(&attr_, flags);
    // Group 0 stands for the child's own pid, which is why kill_group can pass pid_ to killpg.
    if (rc == 0 && own_group) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &defaulted);
    if (rc == 0 && own_group) rc = ::posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc != 0) return errno_error(rc);
    return {};
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

void ignore_broken_pipe_signal() {
  // The action is set on the first call alone, so later spawns do not overwrite a SIGPIPE action
  // installed since then.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  // The type check keeps out directories, whose execute bit means permission to search.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective ids, as exec does; the default would use the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

namespace {

// argv and envp for posix_spawn; the pointers live as long as the request.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<std::string> env_entries;
  std::vector<char*> envp;

  explicit ExecVectors(const SpawnRequest& request) {
    argv.push_back(const_cast<char*>(request.argv0.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    env_entries.reserve(request.env.size());
    for (const auto& [name, value] : request.env) env_entries.push_back(name + "=" + value);
    // Pointers are taken once all entries are in place. A vector that grew afterwards would move
    // its strings and leave earlier pointers dangling.
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// fork + exec for what posix_spawn cannot set up: the parent-death signal.
// Between fork and exec only async-signal-safe calls; an exec failure's
// errno comes back through a close-on-exec pipe.
Result<int> fork_and_exec(const std::filesystem::path& program, const SpawnRequest& request,
                          const StreamSource (&sources)[3], const int (&child_ends)[3],
                          char* const* argv, char* const* envp) {
  // open_pipe puts both ends above 2, so the dup2 calls in the child cannot overwrite the write
  // end.
  Pipe report;
  if (auto s = open_pipe(report); !s) return s.take_error();
  const bool own_group = request.group == ChildGroup::kOwn;
  const pid_t parent = ::getpid();
  const char* cwd = request.cwd ? request.cwd->c_str() : nullptr;
  pid_t pid = ::fork();
  if (pid < 0) return errno_error(errno);
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report.write, &e, sizeof e);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, *request.parent_death_signal) != 0) fail(errno);
    // The death signal covers only a parent that ends after prctl. If it ended between fork and
    // prctl, the child already has another parent and would run on untied.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (own_group && ::setpgid(0, 0) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself but leaves ignored ones ignored, so the defaults have
    // to be set by hand.
    for (int sig : kDefaultedSignals) {
      if (own_group || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
    }
    // The mask is emptied after the actions are reset; otherwise a signal held back until now
    // could run one of our handlers in the child.
    if (own_group) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    }
    for (int fd = 0; fd < 3; ++fd) {
      // Stays -1 for an inherited stream, which the dup2 step then skips.
      int source = -1;
      if (sources[fd] == StreamSource::kPipe) source = child_ends[fd];
      if (sources[fd] == StreamSource::kNull) {
        // If `fd` was closed, open may return `fd` itself. dup2 then changes nothing, and the
        // stream still survives the exec because it was opened without close-on-exec.
        source = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (source < 0) fail(errno);
      }
      if (source >= 0 && ::dup2(source, fd) < 0) fail(errno);
    }
    if (own_group) {
      // Everything above 2 except the report pipe, which closes on exec.
      for (int fd = 3; fd < report.write; ++fd) ::close(fd);
      ::close_range(report.write + 1, ~0U, 0);
    }
    // Changed before the exec, so that with search_path a program such as ./tool is found in the
    // child's directory. Without it, spawn_child has already made the path absolute.
    if (cwd && ::chdir(cwd) != 0) fail(errno);
    if (request.search_path) {
      ::execvpe(program.c_str(), argv, envp);
    } else {
      ::execve(program.c_str(), argv, envp);
    }
    fail(errno);
  }
  // Our copy of the write end must go before the read: while it is open, a successful exec would
  // not show as end of file and the read would block.
  close_fd(report.write);
  int e = 0;
  ssize_t n;
  while ((n = ::read(report.read, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  // A whole int means that a set-up step or the exec failed and the child has exited, so it is
  // reaped here before the error goes back. A started program leaves no bytes, because exec closes
  // the pipe.
  if (n == static_cast<ssize_t>(sizeof e)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errno_error(e);
  }
  return static_cast<int>(pid);
}

}  // namespace

Result<int> spawn_detached(const SpawnRequest& request,
                           const std::optional<std::filesystem::path>& output_file) {
  ignore_broken_pipe_signal();
  std::filesystem::path program = request.program;
  // The child changes directory before the exec, so a relative path is fixed to our directory
  // first. A name to be searched must stay as it was given.
  if (!request.search_path) {
    std::error_code ec;
    program = std::filesystem::absolute(request.program, ec);
    if (ec) return errno_error(ec.value());
  }
  const std::string out_path = output_file ? output_file->string() : std::string("/dev/null");

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // Each step runs only while rc is 0, so the first failure skips the rest yet still reaches the
  // two destroy calls.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                            0600);
  }
  // Standard error copies descriptor 1 instead of opening the file again, so both streams share
  // one open file in append mode.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && request.cwd)
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
  sigset_t defaulted;
  sigemptyset(&defaulted);
  for (int sig : kDefaultedSignals) sigaddset(&defaulted, sig);
  sigset_t empty;
  sigemptyset(&empty);
  if (rc == 0) {
    // A session leader also leads a new process group, so no separate group flag is needed.
    rc = ::posix_spawnattr_setflags(&attr,
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaulted);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  pid_t pid = -1;
  if (rc == 0) {
    ExecVectors vectors(request);
    auto spawn = request.search_path ? ::posix_spawnp : ::posix_spawn;
    rc = spawn(&pid, program.c_str(), &actions, &attr, vectors.argv.data(), vectors.envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_error(rc);
  return static_cast<int>(pid);
}

Result<ChildProcess> spawn_child(const SpawnRequest& request) {
  const StreamSource sources[3] = {request.stdin_source, request.stdout_source, request.stderr_source};
  if (sources[0] == StreamSource::kPipe) ignore_broken_pipe_signal();

  std::filesystem::path program = request.program;
  if (!request.search_path) {
    // The child changes directory before exec, so a relative program must be
    // anchored to ours first.
    std::error_code ec;
    program = std::filesystem::absolute(request.program, ec);
    if (ec) return errno_error(ec.value());
  }

  // Whatever is not moved into the ChildProcess closes on return. That matters for the child's
  // ends: while we held a write end, reading the child's output would never reach end of file.
  Pipe pipes[3];
  int child_ends[3] = {-1, -1, -1};
  for (int fd = 0; fd < 3; ++fd) {
    if (sources[fd] != StreamSource::kPipe) continue;
    if (auto s = open_pipe(pipes[fd]); !s) return s.take_error();
    // The child reads from stream 0 and writes to 1 and 2, so its end of the pipe differs.
    child_ends[fd] = fd == 0 ? pipes[fd].read : pipes[fd].write;
  }
  SpawnSetup setup;
  if (auto s = setup.prepare(request, sources, child_ends); !s) return s.take_error();

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.argv0.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(request.env.size());
  for (const auto& [name, value] : request.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // fork_and_exec repeats by hand what SpawnSetup::prepare sets up, so a change to streams, group,
  // signals or directory belongs in both.
  if (request.parent_death_signal) {
    auto forked = fork_and_exec(program, request, sources, child_ends, argv.data(), envp.data());
    if (!forked) return forked.take_error();
    pid = *forked;
  } else {
    auto spawn = request.search_path ? ::posix_spawnp : ::posix_spawn;
    int rc = spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
    if (rc != 0) return errno_error(rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.own_group_ = request.group == ChildGroup::kOwn;
  // The child is ours and unreaped, so its pid cannot be reused before the
  // pidfd refers to it.
  child.pidfd_ = ::pidfd_open(pid, 0);
  if (child.pidfd_ < 0) return errno_error(errno);  // child's destructor kills and reaps
  // Leaves -1 in the Pipe, so that its destructor does not close an end the ChildProcess now owns.
  // A stream without a pipe yields -1 here.
  child.stdin_fd_ = std::exchange(pipes[0].write, -1);
  child.stdout_fd_ = std::exchange(pipes[1].read, -1);
  child.stderr_fd_ = std::exchange(pipes[2].read, -1);
  return child;
}

// The source is left marked as reaped and without descriptors, so its destructor does not touch
// the child. Its pid() still answers.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(std::exchange(other.reaped_, true)),
      own_group_(other.own_group_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
  if (reaped_) return;
  // Killed before the wait, since a child that ran on would block the destructor.
  kill_group();
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<std::optional<int>> ChildProcess::peek_exit() {
  if (reaped_) return errno_error(ECHILD);
  // Zeroed because si_pid is how a child that still runs is told apart: waitid succeeds under
  // WNOHANG with nothing to report.
  siginfo_t info{};
  // WNOWAIT leaves the exited child a zombie, for try_reap, wait or the destructor to collect
  // later.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  if (info.si_pid == 0) return std::optional<int>();
  // `exit 3` gives 3 here, while a death by SIGKILL has another si_code and falls through to -1.
  if (info.si_code == CLD_EXITED) return std::optional<int>(info.si_status);
  return std::optional<int>(-1);
}

void ChildProcess::kill_group() {
  // While unreaped the child (a zombie at worst) keeps its group id reserved,
  // so this never reaches an unrelated group.
  if (reaped_) return;
  if (own_group_) {
    ::killpg(pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

void ChildProcess::terminate_group() {
  if (reaped_) return;
  if (own_group_) {
    ::killpg(pid_, SIGTERM);
  } else {
    ::kill(pid_, SIGTERM);
  }
}

// Works on the pidfd, so take_pidfd must not have been called: without it an unreaped child gives
// false at once, exited or not.
bool ChildProcess::wait_exit_for(std::chrono::milliseconds timeout) {
  if (reaped_) return true;
  if (pidfd_ < 0) return false;
  pollfd p{pidfd_, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  return r > 0;
}

bool ChildProcess::try_reap() {
  if (reaped_) return true;
  int status;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // waitpid returns 0 while the child runs. ECHILD means there is no such child left to collect,
  // so it counts as reaped and no later signal goes to that pid.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (reaped_) return errno_error(ECHILD);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int e = errno;
    // Keeps the destructor and kill_group away from a pid that is no longer ours.
    if (e == ECHILD) reaped_ = true;
    return errno_error(e);
  }
  reaped_ = true;
  ExitStatus out;
  // `code` stays empty after a death by signal, where peek_exit would give -1.
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  return out;
}

}  // namespace brelk
