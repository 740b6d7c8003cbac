// Child processes, by default with three pipes. A ChildProcess owns one
// started child until it is reaped; dropping it unreaped kills the child (its
// whole process group when it leads one) and reaps it. Not thread-safe: one
// owner at a time.
//
// Every descriptor made here is close-on-exec, so a child started on another
// thread never inherits another child's pipes. A child gets exactly the
// environment it is given and always starts with the default action for
// SIGPIPE; `ChildGroup` says what else it shares with this process.
#ifndef BRELK_PLATFORM_SPAWN_H_
#define BRELK_PLATFORM_SPAWN_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelk {

// Where one of the child's standard streams leads.
enum class StreamSource {
  kPipe,     // a new pipe whose other end the ChildProcess hands over
  kInherit,  // this process's own stream
  kNull,     // /dev/null
};

enum class ChildGroup {
  // Leads its own process group and starts with the default action for the
  // usual job-control and termination signals too, an empty signal mask and
  // only descriptors 0-2: a tool we may kill as a whole group.
  kOwn,
  // Stays in this process's group, so a terminal's Ctrl+C reaches it, and
  // keeps our signal mask, our other signal actions and the descriptors we
  // inherited without close-on-exec (a build tool's jobserver, say).
  kShared,
};

struct SpawnRequest {
  // A path; a relative one means the caller's directory. With `search_path`,
  // a name without a slash is looked up in this process's PATH and a path
  // with one is taken from the child's directory, as a shell does.
  std::filesystem::path program;
  std::string argv0;                                     // what the child sees as its own name
  std::vector<std::string> args;                         // arguments after argv0
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
  std::optional<std::filesystem::path> cwd;
  bool search_path = false;
  StreamSource stdin_source = StreamSource::kPipe;
  StreamSource stdout_source = StreamSource::kPipe;
  StreamSource stderr_source = StreamSource::kPipe;
  ChildGroup group = ChildGroup::kOwn;
  // When set, the child gets this signal as soon as the thread that started
  // it ends, so a process that dies any way at all takes the child with it
  // (SIGKILL) or asks it to end (a signal it handles). Start such a child
  // from a thread that lives as long as the process.
  std::optional<int> parent_death_signal;
};

struct ExitStatus {
  // The exit code; none when the process ended by a signal.
  std::optional<int> code;
  bool success() const { return code && *code == 0; }
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }

  // The parent's ends of the pipes (-1 for a stream that is not a pipe) and a
  // pidfd that becomes readable when the child exits. Each may be taken once;
  // the taker owns and closes it.
  int take_stdin_fd() { return std::exchange(stdin_fd_, -1); }
  int take_stdout_fd() { return std::exchange(stdout_fd_, -1); }
  int take_stderr_fd() { return std::exchange(stderr_fd_, -1); }
  int take_pidfd() { return std::exchange(pidfd_, -1); }

  // The exit code once the child has exited, without reaping it (so its pid
  // and process group id stay reserved): the code as a signed 32-bit value,
  // -1 for a death by signal. nullopt while it runs.
  Result<std::optional<int>> peek_exit();

  // SIGKILL to every process of the child's group, grandchildren included;
  // only to the child itself when it shares our group. Does nothing once the
  // child is reaped.
  void kill_group();

  // SIGTERM, to the group as kill_group sends SIGKILL.
  void terminate_group();

  // Waits up to `timeout` for the child to exit, without reaping it; true
  // once it has exited.
  bool wait_exit_for(std::chrono::milliseconds timeout);

  // Reaps an exited child; returns false when it has not exited yet.
  bool try_reap();

  // Blocks until the child exits and reaps it.
  Result<ExitStatus> wait();

 private:
  friend Result<ChildProcess> spawn_child(const SpawnRequest& request);
  ChildProcess() = default;

  int pid_ = -1;
  bool reaped_ = true;
  bool own_group_ = true;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;
};

// Starts the child. Failures (pipes, a missing program or directory, exec
// refused) carry the system's description.
Result<ChildProcess> spawn_child(const SpawnRequest& request);

// Starts a child that does not belong to us: it leads a session of its own
// (so the death of our process group or terminal does not reach it), reads
// /dev/null, and writes standard output and error to /dev/null or, when
// given, appended to `output_file` (created 0600). Its signals start as
// spawn_child's do. Nothing of it is kept; returns its pid. A long-lived
// caller must reap it; one that exits soon leaves that to init.
Result<int> spawn_detached(const SpawnRequest& request,
                           const std::optional<std::filesystem::path>& output_file = std::nullopt);

// A regular file we may execute (following links).
bool is_executable_file(const std::filesystem::path& path);

// Makes writes to a pipe whose reader is gone fail with EPIPE instead of
// killing the process. Idempotent; spawn_child calls it when it gives the
// child a stdin pipe.
void ignore_broken_pipe_signal();

}  // namespace brelk

#endif  // BRELK_PLATFORM_SPAWN_H_
