// Where `desk` works: the target host and the tool's own state directory on
// this machine (the tunnel record, per-host snapshot files and agent token,
// pictures). The directories are made private (0700): the token lives there.
#ifndef BRELK_DESK_DESK_STATE_H_
#define BRELK_DESK_DESK_STATE_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desk_cli.h"

namespace brelk::desk {

// `--tunnel` (even empty; it is then also exported as BRELK_DESK_HOST for
// the programs started from here), else a non-empty BRELK_DESK_HOST. A host
// beginning with "-" would be read by ssh as an option and is refused.
Result<std::string> desk_target_host(const DeskOptions& options);

// BRELK_DESK_STATE as it is, else $HOME (or /tmp) + ".local/state/brelk/desk".
// Nothing is created.
std::filesystem::path desk_state_dir();

// The state directory joined with `name`, every character of it that is not
// an ASCII letter or digit replaced by "_".
std::filesystem::path desk_state_path(std::string_view name);

// Creates `dir` with its missing parents, new ones private.
Status make_state_directory(const std::filesystem::path& dir);

// The token of the agent last launched on `host`, kept in a 0600 file of its
// state directory; none when no launch from here recorded one.
std::optional<std::string> load_agent_token(const std::string& host);
Status save_agent_token(const std::string& host, const std::string& token);

// A fresh random token for one launch: 64 hexadecimal characters.
Result<std::string> new_agent_token();

// How long a new forward may take to open its port (12 s) and a launched
// agent to answer its first ping (25 s). BRELK_DESK_TUNNEL_SECONDS and
// BRELK_DESK_READY_SECONDS, when set to a whole number above zero, replace
// them (tests of the failures wait seconds, not half a minute).
std::chrono::seconds tunnel_open_limit();
std::chrono::seconds agent_ready_limit();

}  // namespace brelk::desk

#endif  // BRELK_DESK_DESK_STATE_H_
