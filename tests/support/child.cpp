/*
 * Runs a test's child program through three pipes, and offers helpers that look at its standard
 * error or wait for a process to go. run_child spawns the program, then feeds its input and drains
 * both outputs in one poll loop, and reaps it only once all three pipes are finished. The captured
 * error text then goes through pass_on_sanitizer_report, unless the options expect a report.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace brelk::testing {

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made by dup2. If it inherited in[1], it would
  // hold its own input open and never read end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // All strings are in place before their pointers are taken: a growing vector moves its strings,
  // which can leave earlier pointers dangling.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  // The parent lets go of the child's ends too; while it held out[1] or err[1], the reads below
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);

  ChildResult result;
  std::size_t written = 0;
  const std::string& input = options.stdin_text;
  if (input.empty()) ::close(in[1]), in[1] = -1;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  int open_streams = 2;
  // Serving all pipes together avoids a deadlock in which the child blocks on a full output pipe
  // while the parent blocks writing input. A finished pipe becomes -1, which poll skips.
  while (open_streams > 0 || in[1] >= 0) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    ::poll(fds, 3, -1);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_streams;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Any other error gives up the remaining input, so the loop can still end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) ::close(in[1]), in[1] = -1;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!options.sanitizer_report_expected) pass_on_sanitizer_report(argv[0], result.err);
  return result;
}

void pass_on_sanitizer_report(const std::string& program, const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           ": runtime error: ", "WARNING: ThreadSanitizer"}) {
    if (err.find(mark) != std::string::npos) {
      std::fprintf(stderr, "[%s] its standard error holds a sanitizer's report:\n%s\n", program.c_str(),
                   err.c_str());
      // One report is enough, even when several marks match.
      return;
    }
  }
}

bool wait_process_gone(long pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 5000; ++i) {
    // Signal 0 only probes; a failure other than ESRCH does not count as gone.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (FILE* f = std::fopen(stat.c_str(), "r")) {
      char line[512] = {};
      std::size_t n = std::fread(line, 1, sizeof line - 1, f);
      std::fclose(f);
      // The state follows the command name, which ends at the last ')'.
      std::string text(line, n);
      auto close = text.rfind(')');
      // In "42 (a) b) Z 1" the last ')' is at 8 and the state at 10.
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
        return true;
      }
    }
    ::usleep(1000);
  }
  return false;
}

std::string brelk_exe() { return std::string(BRELK_BINARY_DIR) + "/brelk"; }

std::string last_line(const std::string& err) {
  if (err.size() < 2) return err;
  // The search starts before a final newline: "a\nb\n" gives "b\n".
  const std::size_t cut = err.rfind('\n', err.size() - 2);
  return cut == std::string::npos ? err : err.substr(cut + 1);
}

}  // namespace brelk::testing
