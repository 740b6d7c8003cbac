// The environment a session's tool processes get: which session they serve
// and where its configuration, mail, transcripts, working directory and
// working-context document are. Read afresh on every call; no state.
#ifndef BRELK_TOOLS_TOOL_ENV_H_
#define BRELK_TOOLS_TOOL_ENV_H_

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "exec/process_setup.h"

namespace brelk {

// What the environment needs to know of an open session.
struct ToolSession {
  std::string id;
  std::filesystem::path transcript;  // "<sessions dir>/<id>.jsonl"
  std::string parent;                // empty without a parent
};

// The pairs in their fixed order; conditional ones are left out, never empty.
EnvList tool_environment(const ToolSession& session, const Config& config);

// The privileged broker: BRELK_PRIV when set and not empty (set and empty:
// none), else "/usr/local/bin/brelk-priv"; only when it exists and is not a
// directory.
std::optional<std::string> privileged_helper_path();

}  // namespace brelk

#endif  // BRELK_TOOLS_TOOL_ENV_H_
