// Runs the real `desk` program against an SshTarget: its own state
// directory, the ssh wrappers on PATH, and at the end every port forward
// that a run recorded is ended again.
#ifndef BRELK_DESK_TESTS_DESK_RIG_H_
#define BRELK_DESK_TESTS_DESK_RIG_H_

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ssh_target.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"
#include "tunnel.h"

namespace brelk::desk::testing {

struct DeskRun {
  int code = -1;
  std::string out;
  std::string err;
};

class DeskRig {
 public:
  explicit DeskRig(const SshTarget& target) : target_(target) {}
  ~DeskRig() { end_forwards(); }
  DeskRig(const DeskRig&) = delete;
  DeskRig& operator=(const DeskRig&) = delete;

  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path scratch() const { return dir_.path(); }

  DeskRun run(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extra_env = {},
              const std::filesystem::path& cwd = {}) {
    std::vector<std::string> argv = {BRELK_DESK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = target_.desk_env(state());
    for (const auto& [k, v] : extra_env) env[k] = v;
    auto r = brelk::testing::run_child(argv, {.env = env, .cwd = cwd});
    (void)record();
    return {r.exit_code, r.out, r.err};
  }

  std::string record_text() const { return read(state() / "tunnel.json"); }

  std::optional<TunnelState> record() {
    auto state = parse_tunnel_state(record_text());
    if (state) seen_.insert(*state);
    return state;
  }

  // Ends every forward a run recorded that still runs as recorded.
  void end_forwards() {
    for (const auto& s : seen_) {
      if (is_recorded_forward(s)) {
        ::kill(static_cast<pid_t>(s.pid), SIGTERM);
        brelk::testing::wait_process_gone(s.pid);
      }
    }
    seen_.clear();
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  struct ByPid {
    bool operator()(const TunnelState& a, const TunnelState& b) const { return a.pid < b.pid; }
  };
  const SshTarget& target_;
  TempDir dir_;
  std::set<TunnelState, ByPid> seen_;
};

}  // namespace brelk::desk::testing

#endif  // BRELK_DESK_TESTS_DESK_RIG_H_
