/*
 * Builds tools with an external build program and installs their release binaries beside their
 * manifests. cmd_build checks the requested names, runs the build in the parent of the tools
 * directory, finds the target directory, and then copies each binary to a file named like its tool
 * inside that tool's directory.
 */
#include "cli/build_command.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "cli/build_tool.h"
#include "cli/options.h"
#include "config/locations.h"
#include "platform/directory.h"
#include "platform/fs.h"
#include "platform/spawn_wait.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

bool has_manifest(const fs::path& dir) {
  // A directory that bears the manifest's name does not count.
  fs::path manifest = dir / kToolManifest;
  return path_exists(manifest) && !path_is_directory(manifest);
}

// A tool is named by its directory's own name; anything that would reach
// outside the tools directory names no tool.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> build_arguments(const std::vector<std::string>& tools) {
  std::vector<std::string> args{"build", "--release"};
  // Tools a and b give "build --release -p a -p b"; no names give "build --release --workspace".
  if (tools.empty()) args.push_back("--workspace");
  for (const auto& t : tools) {
    args.push_back("-p");
    args.push_back(t);
  }
  return args;
}

}  // namespace

Status cmd_build(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  std::ostream& err = args.err;
  if (cli.options.contains("help") || cli.options.contains("h")) {
    out << "brelk build [<tool>…] — без аргументов весь workspace, с аргументами — только "
           "названные тулы\n"
        << std::flush;
    return {};
  }
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  const fs::path& tools_dir = config->tools_dir;
  auto workspace = parent_of(tools_dir);
  if (!workspace) {
    return Error(fmt::format("у tools_dir нет родителя — негде запускать {}", kBuildTool));
  }

  const std::vector<std::string>& tools = cli.positional;
  // Every name is checked before the build starts, so one wrong name stops the command with
  // nothing built or copied.
  for (const auto& name : tools) {
    if (!is_plain_name(name) || !has_manifest(tools_dir / name)) {
      return Error(fmt::format("нет тула {} в {}", name, tools_dir.string()));
    }
  }

  // Flushed so that text buffered here comes before whatever the child process prints to the same
  // terminal.
  out << std::flush;
  err << std::flush;
  auto status = spawn_and_wait(std::string(kBuildTool), build_arguments(tools), *workspace);
  if (!status) return status.take_error();
  if (!status->success()) return Error(fmt::format("{} build завершился с ошибкой", kBuildTool));

  auto target = build_target_dir(*workspace);
  if (!target) return target.take_error();
  const fs::path release = *target / "release";

  auto entries = list_directory(tools_dir);
  if (!entries) return entries.take_error();
  // Sorting keeps the order of copies and messages independent of the order in which the directory
  // is listed.
  std::sort(entries->begin(), entries->end());
  int installed = 0;
  for (const auto& name : *entries) {
    if (!has_manifest(tools_dir / name) || !is_valid_utf8(name)) continue;
    // With names given, only those are installed, even if the release directory holds binaries of
    // other tools from earlier builds.
    if (!tools.empty() && std::find(tools.begin(), tools.end(), name) == tools.end()) continue;
    fs::path built = release / name;
    // A tool without a binary of its own name is reported and left out of the count, but the
    // command still succeeds.
    if (!path_exists(built)) {
      err << fmt::format("[brelk] {}: нет {} — пропускаю\n", name, built.string()) << std::flush;
      continue;
    }
    fs::path dest = tools_dir / name / name;
    // A failed copy ends the command at once; tools copied earlier in the loop stay installed.
    if (auto copied = copy_file_atomically(built, dest); !copied) return copied.take_error();
    out << fmt::format("{} → {}\n", name, dest.string()) << std::flush;
    ++installed;
  }
  out << fmt::format("собрано тулов: {}\n", installed) << std::flush;
  return {};
}

}  // namespace brelk
