// The tool executables directory: every registry tool's executable under its
// tool name, so processes of a session can start tools by name. Syncing it
// removes only entries this harness placed there (listed in the manifest
// ".brelk-linked" inside the directory); anything else a user put there
// stays. Blocking file work on the caller's thread.
#ifndef BRELK_TOOLS_TOOL_BIN_H_
#define BRELK_TOOLS_TOOL_BIN_H_

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "tools/registry.h"

namespace brelk {

// Tools named like these get no entry in the directory.
extern const std::array<std::string_view, 32> kCommonCommandNames;
bool is_common_command_name(std::string_view name);

// The manifest's file name inside the directory.
inline constexpr std::string_view kToolBinManifest = ".brelk-linked";

// Creates the directory of tool_bin_dir(config) when needed, removes entries
// of earlier syncs that no registry tool wants any more, and places each
// tool's executable there as a hard link or, failing that, a copy (written
// beside it and renamed over the entry, so a running or linked executable is
// never written into). An entry that already is the tool's executable stays.
// Returns the directory, or the error of the step that failed.
Result<std::filesystem::path> link_tool_binaries(const Config& config,
                                                 const std::vector<ToolEntry>& registry);

// The same, into a given directory.
Result<std::filesystem::path> link_tool_binaries_into(const std::filesystem::path& dir,
                                                      const std::vector<ToolEntry>& registry);

}  // namespace brelk

#endif  // BRELK_TOOLS_TOOL_BIN_H_
