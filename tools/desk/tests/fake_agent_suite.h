// A test suite with one sshd and one scripted agent shared by its tests; each
// test sets the agent's reply and runs the real program through the forward.
#ifndef BRELK_DESK_TESTS_FAKE_AGENT_SUITE_H_
#define BRELK_DESK_TESTS_FAKE_AGENT_SUITE_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "desk_rig.h"
#include "fake_agent.h"

namespace brelk::desk::testing {

class FakeAgentSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    target_ = new SshTarget();
    agent_ = new FakeAgent();
    rig_ = new DeskRig(*target_);
  }
  static void TearDownTestSuite() {
    delete rig_;
    delete agent_;
    delete target_;
    rig_ = nullptr;
    agent_ = nullptr;
    target_ = nullptr;
  }

  // `desk` with the suite's tunnel and the agent's port added.
  DeskRun desk(std::vector<std::string> args, const std::map<std::string, std::string>& env = {},
               const std::filesystem::path& cwd = {}) {
    args.insert(args.end(), {"--tunnel", "desktarget", "--port", std::to_string(agent_->port())});
    return rig_->run(args, env, cwd);
  }
  std::filesystem::path host_dir() const { return rig_->state() / "desktarget"; }

  inline static SshTarget* target_ = nullptr;
  inline static FakeAgent* agent_ = nullptr;
  inline static DeskRig* rig_ = nullptr;
};

}  // namespace brelk::desk::testing

#endif  // BRELK_DESK_TESTS_FAKE_AGENT_SUITE_H_
