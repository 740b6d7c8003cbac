// `brelk verify` through the real program, with a logging stand-in for the
// build tool and a self-test script that logs too.
#include "cli/verify_command.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/cli/build_tool_standin.h"

namespace brelk {
namespace {

using testing::StandinRepo;

// Headers of a run that reaches the last step, whether that step passes, fails or is skipped.
const std::string kAllHeaders =
    "── brelk-build check\n── brelk-build test --workspace\n── selftest тулов\n";

struct VerifyRepo : StandinRepo {
  VerifyRepo() { (void)make_directories(repo() / ".git"); }
  std::filesystem::path selftest() const { return tools() / "selftest.sh"; }
  void add_selftest(int code) {
    put(selftest(), "printf '%s|selftest|%s\\n' \"$(pwd -P)\" \"$0\" >> \"$STANDIN_LOG\"\nexit " +
                        std::to_string(code) + "\n");
  }
  // Expected log lines, in the form "working directory|arguments joined by |".
  std::string check() const { return repo().string() + "|check|--workspace"; }
  std::string test() const { return repo().string() + "|test|--workspace"; }
  std::string selftest_call() const { return repo().string() + "|selftest|" + selftest().string(); }
};

TEST(VerifyCommand, GreenStepsRunInOrderInTheRepository) {
  VerifyRepo r;
  r.add_selftest(0);
  auto out = r.run("verify");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, kAllHeaders + "verify ok\n");
  EXPECT_EQ(out.err, "");
  // Comparing the whole log proves the order as well as the working directory of the three calls.
  EXPECT_EQ(r.calls(), (std::vector<std::string>{r.check(), r.test(), r.selftest_call()}));
}

TEST(VerifyCommand, TheFirstRedStepEndsTheRun) {
  // `fail` names the subcommand that exits with STANDIN_CODE, `kill` the one that ends without an
  // exit code, and `selftest_code` is the script's own. `calls` counts the programs started, the
  // red one included.
  struct Case {
    std::string fail, kill;
    int selftest_code;
    std::string headers, diagnostics, error;
    std::size_t calls;
  };
  const Case cases[] = {
      {"check", "", 0, "── brelk-build check\n", "diagnostics of check\n",
       "brelk-build check: красный (код Some(3))", 1},
      {"test", "", 0, "── brelk-build check\n── brelk-build test --workspace\n", "diagnostics of test\n",
       "brelk-build test --workspace: красный (код Some(3))", 2},
      {"", "check", 0, "── brelk-build check\n", "", "brelk-build check: красный (код None)", 1},
      {"", "", 4, kAllHeaders, "", "selftest тулов: красный (код Some(4))", 3},
  };
  for (const Case& c : cases) {
    VerifyRepo r;
    r.add_selftest(c.selftest_code);
    r.options.env["STANDIN_FAIL"] = c.fail;
    r.options.env["STANDIN_KILL"] = c.kill;
    // Set for all cases but visible just where `fail` names a step: it is the 3 in "Some(3)".
    r.options.env["STANDIN_CODE"] = "3";
    auto out = r.run("verify");
    EXPECT_EQ(out.exit_code, 1) << c.error;
    EXPECT_EQ(out.out, c.headers);
    EXPECT_EQ(out.err, c.diagnostics + "Error: \"" + c.error + "\"\n");
    // A check that fails leaves 1 call, a failing test 2, a failing script 3: nothing runs after
    // the red step.
    EXPECT_EQ(r.calls().size(), c.calls) << c.error;
  }
}

TEST(VerifyCommand, AMissingSelfTestIsSkippedWithANotice) {
  // The second round puts a directory where the script should be, which must be skipped just like
  // an absent file.
  for (bool as_directory : {false, true}) {
    VerifyRepo r;
    if (as_directory) (void)make_directories(r.selftest());
    auto out = r.run("verify");
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, kAllHeaders + "verify ok\n");
    EXPECT_EQ(out.err, "[brelk] нет " + r.selftest().string() + " — шаг пропущен\n");
    EXPECT_EQ(r.calls(), (std::vector<std::string>{r.check(), r.test()}));
  }
}

// The root is checked before the first header, so standard output stays empty and no program is
// called.
TEST(VerifyCommand, NeedsASourceRepository) {
  StandinRepo r;  // no .git
  auto out = r.run("verify");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Error: \"в " + r.repo().string() +
                         " нет .git — улучшению нужен репозиторий исходников\"\n");
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
}

TEST(VerifyCommand, AStepThatCannotStartIsTheError) {
  VerifyRepo r;
  r.options.env["PATH"] = "/usr/bin:/bin";
  auto out = r.run("verify");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "── brelk-build check\n");
  EXPECT_EQ(out.err, "Error: \"ошибка системы: No such file or directory\"\n");
}

}  // namespace
}  // namespace brelk
