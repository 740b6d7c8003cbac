// Test helper: mail and sessions directories in a temp dir, and a runner for
// the real agent executable with a scrubbed environment naming them.
#ifndef BRELK_AGENT_AGENT_TEST_HOME_H_
#define BRELK_AGENT_AGENT_TEST_HOME_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_context.h"
#include "log/session_paths.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk::agent::testing {

using brelk::testing::ChildOptions;
using brelk::testing::ChildResult;

// The child process started by run() and the in-process context() both take their environment from
// the same `options.env`, so a change made by as() or by a derived fixture reaches both.
class AgentHome {
 public:
  // `temp_` is declared after `options`, yet dir() may be used here because the body runs once
  // every member is constructed. The mail and sessions directories are only named; put() makes
  // them when a file is first written.
  AgentHome() {
    options.env = {{"HOME", dir().string()},
                   {"PATH", "/usr/bin:/bin"},
                   {"BRELK_MAIL_DIR", mail().string()},
                   {"BRELK_SESSIONS_DIR", sessions().string()}};
  }

  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path mail() const { return dir() / "mail"; }
  std::filesystem::path sessions() const { return dir() / "sessions"; }
  std::filesystem::path log(const std::string& id) const { return transcript_path(sessions(), id); }

  // The caller of the next runs: BRELK_SESSION and BRELK_PARENT (unset when empty).
  void as(const std::string& session, const std::string& parent = "") {
    // Both names go first, so a parent set by an earlier call does not survive as("x").
    options.env.erase("BRELK_SESSION");
    options.env.erase("BRELK_PARENT");
    if (!session.empty()) options.env["BRELK_SESSION"] = session;
    if (!parent.empty()) options.env["BRELK_PARENT"] = parent;
  }

  AgentContext context() const {
    auto env = options.env;
    // The lookup owns its copy of the map and answers nullopt for an absent name, so the test
    // process's own variables are never consulted.
    return resolve_agent_context([env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }

  ChildResult run(std::vector<std::string> args) const {
    // `args` is taken by value, so the caller's list does not gain the executable path.
    args.insert(args.begin(), BRELK_AGENT_EXE);
    return brelk::testing::run_child(args, options);
  }

  void write_log(const std::string& id, const std::string& text) const { put(log(id), text); }
  void write_pid_file(const std::string& parent, const std::string& child,
                      const std::string& text) const {
    put(mail() / parent / "children" / child, text);
  }

  // A failed write throws, so a test stops at its broken setup instead of failing later on a
  // missing file.
  static void put(const std::filesystem::path& path, const std::string& text) {
    if (!make_directories(path.parent_path()) || !write_file(path, text)) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }

  ChildOptions options;

 private:
  TempDir temp_;
};

}  // namespace brelk::agent::testing

#endif  // BRELK_AGENT_AGENT_TEST_HOME_H_
