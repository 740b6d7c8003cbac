/*
 * Runs a program with its standard output on a pipe, so a test can follow it line by line and then
 * stop it. The constructor spawns the child, read_line() splits the pipe's bytes through buffer_,
 * and wait() collects the exit status. Once reaped_ is set, no signal is sent to pid_, which the
 * system may have given to another process.
 */
#include "tests/support/running_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace brelk::testing {

RunningChild::RunningChild(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 lacks close-on-exec, so it survives into the program while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only after env_strings is complete, because its growth could move the
  // strings.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  // With the parent's write end closed just below, read_line() can see end of file once the
  // child's side is gone.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn failed: " + argv[0]);
  }
  out_ = out[0];
}

RunningChild::~RunningChild() {
  if (!reaped_) kill_and_wait();
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> RunningChild::read_line() {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

int RunningChild::kill_and_wait(int signal) {
  if (!reaped_) ::kill(pid_, signal);
  return wait();
}

// Returns the raw waitpid() status, to be decoded with WIFEXITED and its kin; later calls repeat
// the stored value.
int RunningChild::wait() {
  if (reaped_) return status_;
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status_;
}

}  // namespace brelk::testing
