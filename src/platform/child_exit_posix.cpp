/*
 * Watches one child through a Linux pidfd and reaps it by pid with a waitpid that does not block.
 */
#include "platform/child_exit.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include "platform/fs.h"

namespace brelk {

Result<int> open_child_exit_fd(int pid) {
  // pidfds are close-on-exec from the start.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno_error(errno);
  return static_cast<int>(fd);
}

bool reap_child_if_exited(int pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  // 0 means the child is still running; the pid itself and -1, as for a process that is not our
  // child, both count as done.
  return r != 0;
}

}  // namespace brelk
