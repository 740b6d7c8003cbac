// Test helper: a scrubbed environment whose configuration file is
// <home>/config.toml (BRELK_CONFIG), and a runner for one brelk command.
#ifndef BRELK_TESTS_SUPPORT_COMMAND_HOME_H_
#define BRELK_TESTS_SUPPORT_COMMAND_HOME_H_

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {

class CommandHome {
 public:
  CommandHome() : file_(home_.path() / "config.toml") {
    options.env = {{"HOME", home_.path().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"BRELK_CONFIG", file_.string()}};
  }

  ChildResult run(const std::string& command, std::vector<std::string> args) const {
    args.insert(args.begin(), {brelk_exe(), command});
    return run_child(args, options);
  }

  const std::filesystem::path& dir() const { return home_.path(); }
  const std::filesystem::path& file() const { return file_; }
  std::filesystem::path dotenv() const { return home_.path() / ".env"; }

  // The file's bytes, or "(none)".
  static std::string text(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? *r : "(none)";
  }

  ChildOptions options;

 private:
  TempDir home_;
  std::filesystem::path file_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_COMMAND_HOME_H_
