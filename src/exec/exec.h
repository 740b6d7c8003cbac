// Tool process execution: every program the runtime starts (the shell of the
// run tool, registry tools, the memory program, help probes) goes through
// run_process. It starts the child with three pipes, feeds its input, waits
// under a time limit, shapes what it printed into one text for the model and
// collects the files it left in its attachment directory. A non-zero exit is
// a result, not an error. Runs share no state; any number may run at once.
//
// Memory: while a child runs, each of its two streams holds at most
// output_memory_limit(max_chars) bytes: max(4 MiB, 4 x max_chars + 8 KiB),
// capped at 256 MiB. That is four bytes for every character the text can
// show, so every output whose streams fit is shaped exactly; a longer stream
// keeps its first three quarters and last quarter of the limit, the text
// marks the middle as not held, and the full output still goes whole to the
// spill file (streamed to a temp file in the spill directory, then renamed).
#ifndef BRELK_EXEC_EXEC_H_
#define BRELK_EXEC_EXEC_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "exec/process_setup.h"
#include "log/attach.h"

namespace brelk {

struct ExecRequest {
  std::string program;                    // a path, or a bare name looked up (resolve_program)
  std::vector<std::string> args;          // each passed as one argument
  EnvList env;                            // applied after PATH and BRELK_ATTACH_DIR, in order
  std::optional<std::string> stdin_data;  // absent: the child reads end of input at once
  std::optional<std::filesystem::path> cwd;
  std::uint64_t timeout_seconds = 120;  // 0 is treated as 1
  std::uint64_t max_chars = 40000;
  std::optional<std::string> path_env;  // the child's PATH
  std::optional<std::filesystem::path> spill_dir;
  std::optional<std::filesystem::path> attach_dir;  // also the child's BRELK_ATTACH_DIR
  std::uint64_t max_attachment_bytes = 33554432;
  bool reduce_output = false;
};

struct ExecResult {
  std::string text;         // shaped output, then the spill note and attachment notes
  std::vector<Part> parts;  // attachments, in file-path order
  std::uint64_t bytes = 0;  // raw combined output length
  std::uint64_t ms = 0;     // from just before the start until the end or the deadline
  std::int32_t exit = 0;    // -1 for a death by signal; 124 after a time-out
  bool timed_out = false;
  std::size_t held_bytes = 0;  // most output bytes held in memory during the run
};

// Exit code and stderr text of a run that hit its deadline.
inline constexpr std::int32_t kTimeoutExit = 124;
std::string timeout_notice(std::uint64_t timeout_seconds);

// Per-stream ceiling of output held in memory (see the header comment).
std::size_t output_memory_limit(std::uint64_t max_chars);

ExecRequest tool_exec_request(std::string program, std::vector<std::string> args);

// The run tool's request: the shell prefix's first entry is the program, the
// rest and then the command its arguments; an empty prefix runs sh -c.
ExecRequest shell_exec_request(const std::vector<std::string>& shell, const std::string& command,
                               std::uint64_t timeout_seconds, std::uint64_t max_chars);

// Runs the request on the caller's executor. Fails only when the child cannot
// be started or its streams or exit cannot be read: "spawn failed: {}".
boost::asio::awaitable<Result<ExecResult>> run_process(ExecRequest request);

}  // namespace brelk

#endif  // BRELK_EXEC_EXEC_H_
