// Tool-call dispatch: what one tool call of the model names and how it is
// carried out. The built-in `run` runs a shell command, registry tools run
// as child processes (through their contract or the generic args mapping),
// `ctx` runs in process (run_ctx_tool). Every outcome, refusals
// included, is one ExecResult for the model; dispatch itself never fails.
// No state between calls; one call per invocation on the caller's task.
#ifndef BRELK_TOOLS_DISPATCH_H_
#define BRELK_TOOLS_DISPATCH_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config.h"
#include "exec/exec.h"
#include "log/log.h"
#include "log/rec.h"
#include "tools/registry.h"

namespace brelk {

// What a run hands to every dispatch. References must outlive the call.
struct DispatchContext {
  const std::vector<ToolEntry>& registry;
  const std::optional<std::string>& path_env;  // the run's tool search path
  const std::filesystem::path& output_dir;     // "<sessions dir>/<id>.out"
  const Config& config;                        // the turn's configuration
  SessionLog& log;
};

// Carries out one call with its arguments as parse_call_arguments gave
// them. Suspends only while a child process runs.
boost::asio::awaitable<ExecResult> dispatch_tool_call(const Call& call, const boost::json::value& args,
                                                      const DispatchContext& context);

// The call's argument text as JSON; text that does not parse is an empty
// object (the model is not told).
boost::json::value parse_call_arguments(std::string_view args);

// `<output dir>/attach/<id>`. An id that is not a plain file-name component
// ("", ".", "..", or holding "/" or NUL) is escaped, as is every "%", so the
// directory never leaves `attach` and different ids never share one.
std::filesystem::path call_attach_dir(const std::filesystem::path& output_dir, std::string_view call_id);

// The `timeout_seconds` field when it is a non-negative integer.
std::optional<std::uint64_t> timeout_field(const boost::json::value& args);

// The generic route's argument list from the `args` field: a string split
// at white space, an array element by element (strings as they are, other
// values as compact JSON), nothing when missing. Another type: the error
// "args: ожидался массив или строка, получено {}".
Result<std::vector<std::string>> generic_tool_arguments(const boost::json::value& args);

// Adds the kill note (and, for a command using `pkill -f` or `pgrep -f`,
// the self-kill hint) to the result of a `run` process that died by signal.
void add_kill_note(ExecResult& result, std::string_view command);

// A result made by dispatch itself: exit -1, no bytes, no time.
ExecResult refusal(std::string text);

}  // namespace brelk

#endif  // BRELK_TOOLS_DISPATCH_H_
