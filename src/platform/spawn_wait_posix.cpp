#include "platform/spawn_wait.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs.h"

extern char** environ;

namespace brelk {
namespace {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts the child; `fa` already holds the stream redirections.
Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, FileActions& fa) {
  if (!cwd.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), cwd.c_str()); rc != 0) {
      return errno_error(rc);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A child starts with the default disposition of SIGPIPE whatever the
  // core has set for itself.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), fa.get(), &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return errno_error(rc);
  return pid;
}

Result<ExitStatus> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  return out;
}

}  // namespace

Result<ExitStatus> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd) {
  FileActions fa;
  auto pid = start(program, args, cwd, fa);
  if (!pid) return pid.take_error();
  return wait_for(*pid);
}

Result<CapturedRun> spawn_and_capture(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return errno_error(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return errno_error(e);
  }
  FileActions fa;
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
  ::posix_spawn_file_actions_adddup2(fa.get(), err[1], 2);
  auto pid = start(program, args, cwd, fa);
  close_fd(out[1]);
  close_fd(err[1]);
  if (!pid) {
    close_fd(out[0]);
    close_fd(err[0]);
    return pid.take_error();
  }

  CapturedRun run;
  int* ends[2] = {&out[0], &err[0]};
  std::string* sinks[2] = {&run.out, &run.err};
  while (out[0] >= 0 || err[0] >= 0) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(*ends[i]);
      }
    }
  }
  close_fd(out[0]);
  close_fd(err[0]);
  auto status = wait_for(*pid);
  if (!status) return status.take_error();
  run.status = *status;
  return run;
}

}  // namespace brelk
