// After a self-improvement run: rebuild the repository with its build tool
// and put the new core in place of the one found in PATH. The installed core
// is replaced only when the run ended well and the repository's checks
// pass, and only by a rename of a complete copy, so a running core is never
// written into and a failed copy leaves the old one whole.
#ifndef BRELK_CLI_CORE_REBUILD_H_
#define BRELK_CLI_CORE_REBUILD_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

// The core's file name, in PATH and in the build tool's output.
inline constexpr std::string_view kCoreFileName = "brelk";

// The installed core: among the directories of `path_list` (PATH's form),
// in order, the first whose "brelk" is itself a regular file (not a
// directory, not a symbolic link). Empty and relative entries are skipped:
// they would name a file under the current directory, not an installation.
std::optional<std::filesystem::path> find_installed_core(std::string_view path_list);

struct CoreRebuild {
  std::filesystem::path repo_root;
  std::string path_list;  // where the installed core is looked for
  bool run_ok = false;    // the session's run ended ok
  // The repository's checks; run only when a replacement is in question.
  // Without them nothing is installed.
  std::function<Status()> verify;
};

// Builds the repository (the build tool's own output on the process's
// streams) and installs the new core when allowed; every outcome is one
// "[brelk] …" line on `err`, or none when the core in PATH is the built one.
// Never fails: a failed rebuild does not change the command's result.
void rebuild_core(const CoreRebuild& rebuild, std::ostream& err);

}  // namespace brelk

#endif  // BRELK_CLI_CORE_REBUILD_H_
