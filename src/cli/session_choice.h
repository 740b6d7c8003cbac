// Which session a session-bound legacy command works on.
#ifndef BRELK_CLI_SESSION_CHOICE_H_
#define BRELK_CLI_SESSION_CHOICE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/options.h"
#include "log/log.h"

namespace brelk {

// "<unix seconds>-<pid mod 100000>", the id form made on the command line.
std::string make_cli_session_id(std::uint64_t unix_seconds, std::uint32_t pid);
std::string new_cli_session_id();

// `--session`, else a new id for `--new`, else the newest transcript in
// `sessions_dir` by last-write time, else a new id. Never fails.
std::string resolve_session_id(const std::filesystem::path& sessions_dir, const OptionMap& options);

// Opens the session a run works on, as resolve_session_id chooses it; a new
// one (for `--new`, or when there is no transcript yet) is created
// exclusively, so runs started in the same second with the same pid never
// share a transcript.
Result<std::unique_ptr<SessionLog>> open_run_session(const std::filesystem::path& sessions_dir,
                                                     const OptionMap& options,
                                                     const std::string& parent);

}  // namespace brelk

#endif  // BRELK_CLI_SESSION_CHOICE_H_
