// How a tool process is prepared: which file a program name means and what
// environment the child gets. Pure apart from reading the file system.
#ifndef BRELK_EXEC_PROCESS_SETUP_H_
#define BRELK_EXEC_PROCESS_SETUP_H_

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brelk {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// A program with a directory part is used as given. A bare name is looked for
// as an executable file in the directories of `path_env`, then in
// `exe_dir` (the running executable's directory), then in those of
// `caller_path`; empty list entries are skipped. Not found: the system's
// not-found error.
Result<std::filesystem::path> resolve_program(const std::string& program,
                                              const std::optional<std::string>& path_env,
                                              const std::optional<std::filesystem::path>& exe_dir,
                                              const std::optional<std::string>& caller_path);

// `base` overlaid with PATH = `path_env`, then BRELK_ATTACH_DIR = `attach_dir`,
// then `extra` in order. A later entry replaces an earlier one of the same
// name (names compare case-sensitively, as the system does); every name
// appears once, at its first position.
EnvList child_environment(const EnvList& base, const std::optional<std::string>& path_env,
                          const std::optional<std::filesystem::path>& attach_dir, const EnvList& extra);

}  // namespace brelk

#endif  // BRELK_EXEC_PROCESS_SETUP_H_
