/*
 * Starts one child and blocks until it ends. Both entry points begin with the same base request
 * and differ in how the streams are set up. The capturing one empties both output pipes before it
 * waits, because a child stuck writing to a full pipe would never exit. A non-zero exit code is an
 * ordinary result; a failed start or wait is the error.
 */
#include "platform/spawn_wait.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "platform/descriptor_posix.h"
#include "platform/env.h"

namespace brelk {
namespace {

SpawnRequest shared_request(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) {
  SpawnRequest request;
  request.program = program;
  request.argv0 = program;
  request.args = args;
  request.env = environment_snapshot();
  if (!cwd.empty()) request.cwd = cwd;
  request.search_path = true;
  request.group = ChildGroup::kShared;
  return request;
}

// Reads both descriptors to their end, closing them.
void drain(int (&ends)[2], std::string* (&sinks)[2]) {
  while (ends[0] >= 0 || ends[1] >= 0) {
    // poll skips negative descriptors, so a stream that has ended keeps its slot and `i` still
    // matches its sink.
    pollfd fds[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are all gone can report POLLHUP without POLLIN; ignoring that would
      // spin here and never reach the read that returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(ends[i]);
      }
    }
  }
  // A failed poll leaves the loop with one or both ends still open.
  close_fd(ends[0]);
  close_fd(ends[1]);
}

}  // namespace

Result<ExitStatus> spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd) {
  SpawnRequest request = shared_request(program, args, cwd);
  request.stdin_source = StreamSource::kInherit;
  request.stdout_source = StreamSource::kInherit;
  request.stderr_source = StreamSource::kInherit;
  auto child = spawn_child(request);
  if (!child) return child.take_error();
  return child->wait();
}

Result<CapturedRun> spawn_and_capture(const std::string& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd) {
  SpawnRequest request = shared_request(program, args, cwd);
  // Only the input is set here: the output streams keep the defaults of SpawnRequest, and the
  // descriptors taken below depend on them.
  request.stdin_source = StreamSource::kNull;
  auto child = spawn_child(request);
  if (!child) return child.take_error();

  CapturedRun run;
  int ends[2] = {child->take_stdout_fd(), child->take_stderr_fd()};
  std::string* sinks[2] = {&run.out, &run.err};
  drain(ends, sinks);
  auto status = child->wait();
  if (!status) return status.take_error();
  run.status = *status;
  return run;
}

}  // namespace brelk
