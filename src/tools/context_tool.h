// The built-in `ctx` tool, run in process by tool-call dispatch: `status`
// reports the working-context file, budget and newest revision; `commit`
// only acknowledges the draft (the turn loop runs the commit afterwards);
// `clear` hides chosen earlier tool results behind one-line placeholders by
// appending a `ctx` record. Runs on the turn loop's task.
#ifndef BRELK_TOOLS_CONTEXT_TOOL_H_
#define BRELK_TOOLS_CONTEXT_TOOL_H_

#include <filesystem>
#include <string_view>

#include <boost/json/value.hpp>

#include "config/config.h"
#include "exec/exec.h"
#include "log/log.h"

namespace brelk {

// The whole reply to `commit`.
inline constexpr std::string_view kCtxCommitReply =
    "Draft отправлен. Следующее системное сообщение [Harness context status] содержит "
    "окончательный результат; не вызывай commit повторно ради подтверждения.";

// `arguments` are the call's parsed arguments (an empty object when they did
// not parse). The result has no attachments and takes no time; `bytes` is the
// text's length on success (exit 0) and 0 on failure (exit -1).
ExecResult run_ctx_tool(const boost::json::value& arguments,
                        const std::filesystem::path& session_output_dir, const Config& config,
                        SessionLog& log);

}  // namespace brelk

#endif  // BRELK_TOOLS_CONTEXT_TOOL_H_
