// The repository's build tool: the program that builds the core and the
// tools (scripts/brelk-build, found through PATH), and the question of where
// its output goes.
#ifndef BRELK_CLI_BUILD_TOOL_H_
#define BRELK_CLI_BUILD_TOOL_H_

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace brelk {

inline constexpr std::string_view kBuildTool = "brelk-build";

// The file that makes a directory of the tools directory a tool package.
inline constexpr std::string_view kToolManifest = "CMakeLists.txt";

// The target directory the build tool reports for the project in `dir`
// (its `metadata` document's `target_directory`). The tool's output is
// captured, not shown.
Result<std::filesystem::path> build_target_dir(const std::filesystem::path& dir);

}  // namespace brelk

#endif  // BRELK_CLI_BUILD_TOOL_H_
