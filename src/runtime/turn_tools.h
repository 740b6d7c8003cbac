// The tool calls of one model reply, carried out one after another: each
// goes to the API client (a client-side tool, through the broker) or to the
// run's dispatcher, is announced to the event sink before and after, gets
// a header and a short preview on the run's output, and is recorded as a
// `tool_result`. Tool failures are results; only cancellation and a failed
// append end the run here.
#ifndef BRELK_RUNTIME_TURN_TOOLS_H_
#define BRELK_RUNTIME_TURN_TOOLS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "exec/exec.h"
#include "log/rec.h"
#include "runtime/run_inputs.h"

namespace brelk {

// Carries out one call that is not client-side, given its arguments as
// parsed by parse_call_arguments; never fails (problems are results). The
// turn loop binds it over the run's registry and settings.
using ToolDispatcher =
    std::function<boost::asio::awaitable<ExecResult>(const Call&, const boost::json::value&)>;

// Whether one of the client-side definitions has the function name `name`.
bool is_client_side_tool(const std::vector<boost::json::value>& definitions, std::string_view name);

// What the header shows of a call's parsed arguments: `command`, else
// `args` (joined), else nothing; white space collapsed, at most 120
// characters.
std::string call_display_text(const boost::json::value& args);

// "{style}[{name}] {display} → exit={exit} {bytes} Б {ms} мс{ (таймаут)}{reset}".
std::string tool_header_line(std::string_view name, std::string_view display, const ExecResult& result,
                             bool styling);

// The dimmed first 15 non-blank lines of the result; none when all are blank.
std::optional<std::string> tool_output_preview(std::string_view text, bool styling);

// "  [вложение] {kind} {w}x{h} {bytes} Б — {path}".
std::string attachment_line(const Part& part);

// Carries out `calls` in order (see the header comment); client-side calls
// wait up to the inputs' deadline. Fails with "cancelled" or the append error.
boost::asio::awaitable<Status> run_turn_tool_calls(const std::vector<Call>& calls,
                                                   const RunInputs& inputs,
                                                   const ToolDispatcher& dispatch);

}  // namespace brelk

#endif  // BRELK_RUNTIME_TURN_TOOLS_H_
