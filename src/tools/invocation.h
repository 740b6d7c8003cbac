// Turns one call's JSON arguments into the process of a contract tool: its
// argument list, standard input, working directory and time limit. The
// reading is forgiving (fields may come inside `stdin`, positionally in
// `args`, or as JSON texts) and everything is folded into one field map
// before any check. Pure; no state.
#ifndef BRELK_TOOLS_INVOCATION_H_
#define BRELK_TOOLS_INVOCATION_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "tools/tool_contract.h"

namespace brelk {

struct ToolInvocation {
  std::vector<std::string> argv;
  std::optional<std::string> stdin_text;
  std::filesystem::path cwd;
  std::optional<std::uint64_t> timeout_seconds;
};

// The invocation, or an error whose message is the text for the model
// (missing fields before unknown ones); no process is started for it.
Result<ToolInvocation> build_tool_invocation(std::string_view tool_name, const ToolContract& contract,
                                             const boost::json::value& args,
                                             const std::filesystem::path& session_cwd);

// One argument text: strings unquoted, null none, other values as compact
// JSON with sorted keys.
std::optional<std::string> argv_text(const boost::json::value& v);

// The texts of an array's non-null elements, or of one value.
std::vector<std::string> argv_values(const boost::json::value& v);

// The raw `stdin` member of a contract-less tool's arguments.
std::optional<std::string> take_stdin_arg(const boost::json::value& args);

}  // namespace brelk

#endif  // BRELK_TOOLS_INVOCATION_H_
