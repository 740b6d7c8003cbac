#include "tools/tool_bin.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/unicode.h"
#include "config/locations.h"
#include "platform/dir.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace fs = std::filesystem;

const std::array<std::string_view, 32> kCommonCommandNames = {
    "grep",  "find",  "ls",   "cat",   "sed",  "awk",   "sort",   "head",  "tail",     "cut",     "date",
    "view",  "write", "test", "patch", "diff", "echo",  "printf", "which", "tee",      "wc",      "tr",
    "xargs", "mv",    "cp",   "rm",    "true", "false", "yes",    "seq",   "basename", "dirname",
};

bool is_common_command_name(std::string_view name) {
  return std::find(kCommonCommandNames.begin(), kCommonCommandNames.end(), name) !=
         kCommonCommandNames.end();
}

namespace {

std::set<std::string> read_manifest(const fs::path& file) {
  std::set<std::string> names;
  auto text = read_file(file);
  if (!text) return names;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty()) names.emplace(line);
  }
  return names;
}

Status write_manifest(const fs::path& file, const std::set<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return replace_file_atomically(file, unique_temp_path(file), text);
}

// A hard link to `exe` under a temp name, else a copy, renamed over `target`.
Status place_executable(const fs::path& exe, const fs::path& target) {
  const fs::path temp = unique_temp_path(target);
  if (!make_hard_link(exe, temp)) {
    if (auto copied = copy_to_new_file(exe, temp); !copied) return copied;
  }
  if (auto renamed = rename_path(temp, target); !renamed) {
    (void)remove_file(temp);
    return renamed;
  }
  return {};
}

}  // namespace

Result<fs::path> link_tool_binaries(const Config& config, const std::vector<ToolEntry>& registry) {
  return link_tool_binaries_into(tool_bin_dir(config), registry);
}

Result<fs::path> link_tool_binaries_into(const fs::path& dir, const std::vector<ToolEntry>& registry) {
  if (auto made = make_directories(dir); !made) return made.take_error();
  std::set<std::string> wanted;
  for (const ToolEntry& e : registry) wanted.insert(e.name);

  auto names = list_directory(dir);
  if (!names) return names.take_error();
  const fs::path manifest_file = dir / std::string(kToolBinManifest);
  const std::set<std::string> placed_before = read_manifest(manifest_file);
  std::set<std::string> ours;
  for (const std::string& name : *names) {
    if (!placed_before.contains(name) || !is_valid_utf8(name)) continue;
    // A tool still registered is refreshed below rather than removed.
    if (wanted.contains(name) && !is_common_command_name(name)) {
      ours.insert(name);
      continue;
    }
    // Failures (a directory in its place, say) keep the name for next time.
    if (!remove_file(dir / name)) ours.insert(name);
  }

  Status result;
  for (const ToolEntry& entry : registry) {
    if (is_common_command_name(entry.name)) continue;
    const fs::path target = dir / entry.name;
    // The usual state when a second run starts: nothing to do, and copying
    // the file onto itself would destroy it.
    if (path_is_symlink(target) == false && same_file(target, entry.exe)) {
      ours.insert(entry.name);
      continue;
    }
    if (auto placed = place_executable(entry.exe, target); !placed) {
      result = placed;
      break;
    }
    ours.insert(entry.name);
  }
  // The manifest is written even after a failure, so the entries already
  // placed are known as ours next time.
  if (ours != placed_before) {
    if (auto written = write_manifest(manifest_file, ours); !written && result.ok()) result = written;
  }
  if (!result) return result.take_error();
  return dir;
}

}  // namespace brelk
