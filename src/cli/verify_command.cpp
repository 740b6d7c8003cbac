/*
 * Runs the repository's checks as child processes, one after another, with the repository root as
 * their working directory. cmd_verify turns command arguments into a Config and hands over to
 * run_verify, which finds the root, walks the step table and returns the first failure as its
 * error.
 */
#include "cli/verify_command.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/build_tool.h"
#include "cli/options.h"
#include "config/locations.h"
#include "platform/fs.h"
#include "platform/spawn_wait.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// `label` is what headers and errors show, while `program` and `args` are what is started.
// `is_selftest` marks the step that may be skipped.
struct Step {
  std::string label;
  std::string program;
  std::vector<std::string> args;
  bool is_selftest = false;
};

std::vector<Step> verify_steps(const fs::path& selftest) {
  const std::string tool(kBuildTool);
  return {
      {tool + " check", tool, {"check", "--workspace"}},
      {tool + " test --workspace", tool, {"test", "--workspace"}},
      {"selftest тулов", "sh", {selftest.string()}, true},
  };
}

// `code` is empty when the child left no exit code, as after being killed by a signal: exit code 3
// gives "Some(3)", a kill gives "None".
std::string exit_code_text(const ExitStatus& status) {
  return status.code ? fmt::format("Some({})", *status.code) : "None";
}

}  // namespace

Status cmd_verify(const CommandArgs& args) {
  const CliOptions& cli = args.cli;
  std::ostream& out = args.out;
  std::ostream& err = args.err;
  auto config = load_command_config(cli.options);
  if (!config) return config.take_error();
  return run_verify(*config, out, err);
}

Status run_verify(const Config& config, std::ostream& out, std::ostream& err) {
  auto root = repo_root_from_tools_dir(config.tools_dir);
  if (!root) return root.take_error();
  const fs::path selftest = *root / "tools" / "selftest.sh";

  for (const Step& step : verify_steps(selftest)) {
    // Flushed before the child starts, because the child writes to the process's streams itself
    // and its output could otherwise appear above its header.
    out << fmt::format("── {}\n", step.label) << std::flush;
    // Looked at when the step is reached, so a missing script does not keep the earlier steps from
    // running. A directory of that name counts as missing.
    if (step.is_selftest && (!path_exists(selftest) || path_is_directory(selftest))) {
      err << fmt::format("[brelk] нет {} — шаг пропущен\n", selftest.string()) << std::flush;
      continue;
    }
    auto status = spawn_and_wait(step.program, step.args, *root);
    // The program could not be started or waited for; this differs from a program that ran and
    // failed, which is handled next.
    if (!status) return status.take_error();
    if (!status->success()) {
      return Error(fmt::format("{}: красный (код {})", step.label, exit_code_text(*status)));
    }
  }
  out << "verify ok\n" << std::flush;
  return {};
}

}  // namespace brelk
