/*
 * Builds a PATH value in two passes. The first gathers candidate directories in order of
 * precedence; the second drops repeats, directories that would hide a registry tool, and names a
 * PATH cannot express, then joins the rest. tool_search_path only collects the inputs from the
 * running process, which leaves compose_tool_search_path free of environment reads and testable
 * with made-up values.
 */
#include "tools/search_path.h"

#include <algorithm>
#include <utility>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tools/tool_bin.h"

namespace brelk {

namespace fs = std::filesystem;

namespace {

// The path's components without empty and "." ones, so "/usr/bin/",
// "/usr//bin" and "/usr/./bin" name the same directory.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    // A trailing slash yields an empty component. A leading "." is kept, so "." alone does not
    // become an empty list.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool is_system_directory(const std::string& dir) {
  return std::find(kSystemDirectories.begin(), kSystemDirectories.end(), dir) !=
         kSystemDirectories.end();
}

std::vector<std::string> shadowing_names(const std::vector<std::string>& registry_tool_names) {
  std::vector<std::string> out;
  for (const auto& name : registry_tool_names) {
    // Only registry tools with common command names matter here; any other name never causes a
    // directory to be dropped.
    if (is_common_command_name(name)) out.push_back(name);
  }
  return out;
}

void split_search_path(std::string_view path, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    auto colon = path.find(':', start);
    // Without a further colon the count is npos, which takes the rest of the text. For "a::b" the
    // entries are "a", "" and "b", and the empty one is skipped.
    auto entry = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
}

}  // namespace

std::optional<std::string> compose_tool_search_path(const SearchPathInputs& inputs) {
  std::vector<std::string> candidates;
  // The order of the pushes is the order of lookup, and of several spellings of one directory the
  // first is the one considered.
  if (inputs.exe_dir && !inputs.exe_dir->empty()) candidates.push_back(inputs.exe_dir->string());
  if (inputs.home) {
    for (auto sub : kHomeToolDirectories) {
      fs::path dir = fs::path(*inputs.home) / sub;
      if (path_is_directory(dir)) candidates.push_back(dir.string());
    }
  }
  if (inputs.inherited_path) split_search_path(*inputs.inherited_path, candidates);
  candidates.push_back(inputs.bin_dir.string());

  const auto shadowing = shadowing_names(inputs.registry_tool_names);
  std::vector<std::vector<std::string>> seen;
  std::string joined;
  for (const auto& dir : candidates) {
    auto parts = components(dir);
    if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
    // Recorded before the checks below, so a directory that gets dropped is not examined again
    // when it is repeated.
    seen.push_back(std::move(parts));
    // Any file system entry of that name counts, executable or not. System directories skip the
    // test, since they normally hold commands such as grep.
    if (!is_system_directory(dir) &&
        std::any_of(shadowing.begin(), shadowing.end(),
                    [&](const std::string& name) { return path_exists(fs::path(dir) / name); })) {
      continue;
    }
    // ":" separates PATH entries and has no escape: such a directory cannot
    // be named, but the others still can.
    if (dir.empty() || dir.find(':') != std::string::npos) continue;
    // The separator goes in only after a kept directory, so skipped candidates leave no empty
    // entry behind.
    if (!joined.empty()) joined += ':';
    joined += dir;
  }
  if (joined.empty()) return std::nullopt;
  // Kept as bytes: a lossy text form would name directories that do not exist.
  return joined;
}

std::optional<std::string> tool_search_path(std::vector<std::string> registry_tool_names,
                                            const fs::path& bin_dir) {
  SearchPathInputs inputs;
  inputs.registry_tool_names = std::move(registry_tool_names);
  inputs.bin_dir = bin_dir;
  // An unknown executable path just leaves exe_dir unset, and the candidate is omitted.
  if (auto exe = current_exe_file(); exe && exe->has_parent_path()) {
    inputs.exe_dir = exe->parent_path();
  }
  inputs.home = env_var("HOME");
  inputs.inherited_path = env_var("PATH");
  return compose_tool_search_path(inputs);
}

}  // namespace brelk
