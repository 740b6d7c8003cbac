// A child process that keeps running while a test works with it: explicit
// argv and environment, its stdout readable line by line, killed and reaped
// at the end of the scope at the latest.
#ifndef BRELK_TESTS_SUPPORT_RUNNING_CHILD_H_
#define BRELK_TESTS_SUPPORT_RUNNING_CHILD_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brelk::testing {

class RunningChild {
 public:
  // Throws std::runtime_error when the program cannot be started. stdin is
  // /dev/null, stderr is the test's own.
  explicit RunningChild(const std::vector<std::string>& argv,
                        const std::map<std::string, std::string>& env = {});
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of stdout without its line feed; nullopt at end of stream.
  std::optional<std::string> read_line();
  // Sends `signal` (SIGKILL by default) and waits; returns the wait status.
  int kill_and_wait(int signal = 9);
  // Waits for the child to end on its own; returns the wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string buffer_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_RUNNING_CHILD_H_
