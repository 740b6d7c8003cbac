/*
 * Turns a program name into a path and builds the environment list for a child process. The two
 * public functions are independent of each other. resolve_program tries its sources in order and
 * stops at the first executable match, using find_in for both colon-separated lists.
 * child_environment passes every source through one closure, so precedence is simply the order of
 * the calls.
 */
#include "exec/process_setup.h"

#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "platform/fs.h"
#include "platform/spawn.h"

namespace brelk {

namespace {

// The last entry has no colon after it, so substr takes the rest and the loop ends there. An empty
// list is one empty entry and finds nothing.
std::optional<std::filesystem::path> find_in(std::string_view dirs, const std::string& name) {
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the current directory; a tool name must not
    // pick up whatever lies there.
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::filesystem::path> resolve_program(const std::string& program,
                                              const std::optional<std::string>& path_env,
                                              const std::optional<std::filesystem::path>& exe_dir,
                                              const std::optional<std::string>& caller_path) {
  // Returned without checking that the file exists, so a wrong path is not reported here.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  // These hold no slash and would otherwise be joined to a search directory, naming a directory
  // instead of a program.
  if (program.empty() || program == "." || program == "..") return errno_error(ENOENT);
  if (path_env) {
    if (auto found = find_in(*path_env, program)) return *found;
  }
  if (exe_dir && !exe_dir->empty()) {
    auto candidate = *exe_dir / program;
    if (is_executable_file(candidate)) return candidate;
  }
  if (caller_path) {
    if (auto found = find_in(*caller_path, program)) return *found;
  }
  return errno_error(ENOENT);
}

EnvList child_environment(const EnvList& base, const std::optional<std::string>& path_env,
                          const std::optional<std::filesystem::path>& attach_dir, const EnvList& extra) {
  EnvList out;
  std::unordered_map<std::string, std::size_t> position;
  // The explicit length 2 in the check below keeps the NUL byte in the searched set; a plain
  // literal would end before it.
  auto set = [&](const std::string& name, const std::string& value) {
    // Such a name cannot be expressed as a NAME=value entry.
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return;
    }
    // Stores an index because out may reallocate as it grows. For a known name emplace changes
    // nothing and returns the existing entry.
    auto [it, inserted] = position.emplace(name, out.size());
    if (inserted) {
      out.emplace_back(name, value);
    } else {
      out[it->second].second = value;
    }
  };
  for (const auto& [name, value] : base) set(name, value);
  if (path_env) set("PATH", *path_env);
  if (attach_dir) set("BRELK_ATTACH_DIR", attach_dir->string());
  for (const auto& [name, value] : extra) set(name, value);
  return out;
}

}  // namespace brelk
