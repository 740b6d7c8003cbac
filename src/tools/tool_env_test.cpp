/*
 * Checks the variables tool_environment builds from a session, a configuration and the process
 * environment: their order, their values and which ones drop out. The tests pin the process
 * variables that matter through ScopedEnv, call the function and compare the pairs whole, by
 * position or by name. The last test asks privileged_helper_path directly with different settings
 * of BRELK_PRIV. A ScopedEnv or TempDir has to stay alive across the call it prepares, because
 * variables and files are read at that moment.
 */
#include "tools/tool_env.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/dir.h"
#include "platform/fs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tools/session_cwd.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Sets or clears a variable for one test; tests run on one thread.
using testing::ScopedEnv;

std::vector<std::string> names(const EnvList& env) {
  std::vector<std::string> out;
  for (const auto& [n, v] : env) out.push_back(n);
  return out;
}

TEST(ToolEnv, AllRowsInOrder) {
  TempDir tmp;
  const fs::path helper = tmp.path() / "priv";
  ASSERT_TRUE(write_file(helper, "x"));
  // Set but empty still gives the row, with the value "1"; the next test clears the variable, and
  // the row goes.
  ScopedEnv askpass("BRELK_ASKPASS_DISABLED", "");
  ScopedEnv priv("BRELK_PRIV", helper.c_str());
  ScopedEnv config_path("BRELK_CONFIG", "/etc/brelk.toml");
  Config config;
  config.mail_dir = (tmp.path() / "mail").string();
  config.sessions_dir = (tmp.path() / "sessions").string();
  ToolSession session{"s1", tmp.path() / "sessions" / "s1.jsonl", "p0"};
  ASSERT_TRUE(make_directories(tmp.path() / "w"));
  store_session_cwd(session.transcript, (tmp.path() / "w").string(), "/");

  EnvList expected = {
      {"BRELK_SESSION", "s1"},
      {"BRELK_CONFIG", "/etc/brelk.toml"},
      {"BRELK_MAIL_DIR", config.mail_dir},
      {"BRELK_SESSIONS_DIR", config.sessions_dir},
      {"BRELK_PARENT", "p0"},
      {"BRELK_ASKPASS_DISABLED", "1"},
      {"BRELK_APPROVAL_SOCK", (tmp.path() / "approval.sock").string()},
      {"BRELK_PRIV", helper.string()},
      {"BRELK_CWD", (tmp.path() / "w").string()},
      {"BRELK_CONTEXT_PATH", (tmp.path() / "sessions" / "s1.out" / "LIVE_CONTEXT.json").string()},
  };
  EXPECT_EQ(tool_environment(session, config), expected);
}

TEST(ToolEnv, ConditionalRowsLeftOut) {
  TempDir tmp;
  ScopedEnv askpass("BRELK_ASKPASS_DISABLED", nullptr);
  ScopedEnv priv("BRELK_PRIV", "");
  Config config;
  // A timeout of 0 drops the approval socket row; with 300 below it returns at index 4, ahead of
  // BRELK_CWD.
  config.approval_timeout_seconds = 0;
  config.sessions_dir = "sessions";
  ToolSession session{"s2", tmp.path() / "s2.jsonl", ""};
  auto env = tool_environment(session, config);
  EXPECT_EQ(names(env),
            (std::vector<std::string>{"BRELK_SESSION", "BRELK_CONFIG", "BRELK_MAIL_DIR",
                                      "BRELK_SESSIONS_DIR", "BRELK_CWD", "BRELK_CONTEXT_PATH"}));
  // No directory was stored for s2, so the row falls back to the working directory of this
  // process.
  EXPECT_EQ(env[4].second, current_directory()->string());

  config.approval_timeout_seconds = 300;
  env = tool_environment(session, config);
  // The relative "sessions" names no directory to lie beside, so the socket gets the longer name,
  // relative too.
  EXPECT_EQ(env[4], (std::pair<std::string, std::string>{"BRELK_APPROVAL_SOCK", "brelk-approval.sock"}));
}

TEST(ToolEnv, ApprovalSocketLiesBesideTheSessionsDirectory) {
  TempDir tmp;
  ToolSession session{"s3", tmp.path() / "s3.jsonl", ""};
  struct Case {
    const char* sessions_dir;
    const char* sock;
  } cases[] = {
      {"/data/sessions", "/data/approval.sock"},
      {"/data/sessions/", "/data/approval.sock"},
      {"/data/sessions//", "/data/approval.sock"},
      {"/sessions", "/approval.sock"},
      {"/", "brelk-approval.sock"},
  };
  // Trailing slashes don't count as a level: "/data/sessions//" still gives "/data/approval.sock".
  // The root has nothing beside it and takes the fallback name.
  for (const Case& c : cases) {
    Config config;
    config.sessions_dir = c.sessions_dir;
    std::optional<std::string> sock;
    for (const auto& [name, value] : tool_environment(session, config)) {
      if (name == "BRELK_APPROVAL_SOCK") sock = value;
    }
    EXPECT_EQ(sock, c.sock) << c.sessions_dir;
  }
}

TEST(ToolEnv, PrivilegedHelperNeedsAFile) {
  TempDir tmp;
  {
    ScopedEnv priv("BRELK_PRIV", tmp.path().c_str());
    EXPECT_EQ(privileged_helper_path(), std::nullopt);
  }
  {
    ScopedEnv priv("BRELK_PRIV", (tmp.path() / "missing").c_str());
    EXPECT_EQ(privileged_helper_path(), std::nullopt);
  }
  {
    ScopedEnv priv("BRELK_PRIV", "");
    EXPECT_EQ(privileged_helper_path(), std::nullopt);
  }
  {
    ScopedEnv priv("BRELK_PRIV", nullptr);
    // The default path depends on the machine running the test, so the expectation is computed
    // rather than fixed.
    EXPECT_EQ(privileged_helper_path().has_value(), path_is_file("/usr/local/bin/brelk-priv"));
  }
}

}  // namespace
}  // namespace brelk
