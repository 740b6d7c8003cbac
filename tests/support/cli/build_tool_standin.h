// Test helper: a repository whose tools directory the configuration names,
// and a stand-in for the build tool on PATH that logs every call (working
// directory and arguments) and answers as the environment tells it.
#ifndef BRELK_TESTS_SUPPORT_CLI_BUILD_TOOL_STANDIN_H_
#define BRELK_TESTS_SUPPORT_CLI_BUILD_TOOL_STANDIN_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

// STANDIN_FAIL names a verb that fails with STANDIN_CODE (else 1) after
// writing diagnostics to stderr; STANDIN_KILL a verb that dies by a signal;
// `metadata` prints STANDIN_METADATA when set, else a document naming
// STANDIN_TARGET.
inline constexpr const char* kStandinScript = R"SH(#!/bin/sh
line=$(pwd -P)
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "$STANDIN_LOG"
if [ "$1" = "$STANDIN_KILL" ]; then kill -9 $$; fi
if [ "$1" = "$STANDIN_FAIL" ]; then echo "diagnostics of $1" >&2; exit "${STANDIN_CODE:-1}"; fi
if [ "$1" = metadata ]; then
  if [ -n "${STANDIN_METADATA+set}" ]; then printf '%s' "$STANDIN_METADATA"
  else printf '{"version":1,"target_directory":"%s"}\n' "$STANDIN_TARGET"; fi
fi
exit 0
)SH";

class StandinRepo {
 public:
  StandinRepo() {
    root_ = *canonical_path(dir_.path());
    (void)make_directories(tools());
    (void)make_directories(root_ / "bin");
    put(root_ / "bin" / "brelk-build", kStandinScript, 0755);
    put(config(), "tools_dir = \"" + tools().string() + "\"\n");
    options.env = {{"HOME", root_.string()},
                   {"PATH", (root_ / "bin").string() + ":/usr/bin:/bin"},
                   {"BRELK_CONFIG", config().string()},
                   {"STANDIN_LOG", log().string()},
                   {"STANDIN_TARGET", target().string()}};
  }

  std::filesystem::path repo() const { return root_ / "repo"; }
  std::filesystem::path tools() const { return repo() / "tools"; }
  std::filesystem::path target() const { return root_ / "target"; }
  std::filesystem::path config() const { return root_ / "config.toml"; }
  std::filesystem::path log() const { return root_ / "calls.log"; }

  // The logged calls, one "cwd|arg|arg…" per call.
  std::vector<std::string> calls() const {
    auto text = read_file(log());
    std::vector<std::string> out;
    if (!text) return out;
    for (auto& line : split_lines_plain(*text)) out.push_back(line);
    return out;
  }

  // A tool package tools/<name>, optionally with a freshly built executable.
  void add_tool(const std::string& name) { put(tools() / name / "CMakeLists.txt", "# " + name); }
  void add_built(const std::string& name, const std::string& bytes) {
    put(target() / "release" / name, bytes, 0755);
  }

  ChildResult run(const std::string& command, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {brelk_exe(), command});
    return run_child(args, options);
  }

  static void put(const std::filesystem::path& p, const std::string& bytes, unsigned mode = 0644) {
    (void)make_directories(p.parent_path());
    (void)write_file(p, bytes);
    ::chmod(p.c_str(), mode);
  }

  ChildOptions options;

 private:
  static std::vector<std::string> split_lines_plain(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_CLI_BUILD_TOOL_STANDIN_H_
