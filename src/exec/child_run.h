// One child process run to its end or its deadline, as an awaitable on the
// caller's executor: both output pipes are read and the exit is awaited
// concurrently, standard input is fed by a separate task, and at the deadline
// the child's whole process group is killed. Once the direct child has
// exited, processes it left in the background that still hold the pipes are
// read for a short grace only: the run then ends with what was captured and
// the child's own exit code, and leaves those processes running. Nothing here
// blocks a thread on a pipe or on the process.
#ifndef BRELK_EXEC_CHILD_RUN_H_
#define BRELK_EXEC_CHILD_RUN_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error.h"
#include "exec/output_capture.h"
#include "platform/spawn.h"

namespace brelk {

struct ChildRunSpec {
  SpawnRequest spawn;
  std::optional<std::string> stdin_bytes;  // absent: the child reads end of input at once
  std::uint64_t timeout_seconds = 120;     // 0 is treated as 1
  // How long the pipes are still read once the direct child has exited.
  std::chrono::milliseconds background_grace{1000};
};

struct ChildOutcome {
  int exit = 0;  // exit code; -1 for a death by signal; unset on a time-out
  bool timed_out = false;
  // When the direct child exited or the deadline struck.
  std::chrono::steady_clock::time_point ended;
};

// Runs the child, appending what it prints to `out` and `err` (which must
// outlive the operation). Fails with the system's description when the child
// cannot be started or its pipes or exit cannot be read.
boost::asio::awaitable<Result<ChildOutcome>> run_child(ChildRunSpec spec, OutputCapture& out,
                                                       OutputCapture& err);

// Feeds `payload` to the child's standard input in pieces of at most 2 MiB,
// then closes the pipe. A failure (a child that stopped reading) ends it
// silently. Started by run_child as its own task on the pipe's strand.
boost::asio::awaitable<void> write_child_stdin(
    std::shared_ptr<boost::asio::posix::stream_descriptor> pipe, std::string payload);

}  // namespace brelk

#endif  // BRELK_EXEC_CHILD_RUN_H_
