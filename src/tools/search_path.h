// The tool search path of a run: the PATH every process the run starts gets
// (tools, run commands, the memory program). The harness's own directory and
// the common per-user tool directories come before the inherited PATH, the
// tools' bin directory last; a directory that would shadow a registry tool
// named like a common command (is_common_command_name) with a program of its
// own is left out.
// Pure apart from looking at the file system; thread-safe.
#ifndef BRELK_TOOLS_SEARCH_PATH_H_
#define BRELK_TOOLS_SEARCH_PATH_H_

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelk {

// Never left out, whatever they hold.
inline constexpr std::array<std::string_view, 6> kSystemDirectories = {
    "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
};

// Below HOME, in this order; each only when it is a directory.
inline constexpr std::array<std::string_view, 5> kHomeToolDirectories = {
    ".cargo/bin", ".local/bin", "bin", ".bun/bin", ".npm-global/bin",
};

struct SearchPathInputs {
  std::vector<std::string> registry_tool_names;  // in registry order
  std::filesystem::path bin_dir;                 // the tools' bin directory
  std::optional<std::filesystem::path> exe_dir;  // the running executable's directory
  std::optional<std::string> home;               // HOME
  std::optional<std::string> inherited_path;     // the core's own PATH
};

// The kept directories joined by ":". A directory that cannot stand in a
// PATH (it holds a ":") and empty entries of the inherited PATH (which would
// mean the current directory) are left out. None when no directory is left,
// so a child never gets an empty PATH and keeps the core's own instead.
std::optional<std::string> compose_tool_search_path(const SearchPathInputs& inputs);

// The same with HOME, PATH and the executable's directory of this process.
std::optional<std::string> tool_search_path(std::vector<std::string> registry_tool_names,
                                            const std::filesystem::path& bin_dir);

}  // namespace brelk

#endif  // BRELK_TOOLS_SEARCH_PATH_H_
