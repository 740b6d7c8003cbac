/*
 * Checks how the environment steers the state directory and the target host, how names become path
 * parts, and that a saved token is private on disk. The variables belong to the whole process and
 * desk_target_host writes one of them itself, so each test sets them through ScopedEnv.
 */
#include "desk_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "scoped_env.h"
#include "tests/support/temp_dir.h"

namespace brelk::desk {
namespace {

using testing::ScopedEnv;

// One block per step of the fallback; std::nullopt stands for a variable that is not set. In the
// first block HOME is set as well, to show that the state variable wins.
TEST(DeskStateDir, FollowsStateVariableThenHomeThenTmp) {
  {
    ScopedEnv state("BRELK_DESK_STATE", "/x/state");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(desk_state_dir(), "/x/state");
  }
  {
    ScopedEnv state("BRELK_DESK_STATE", std::nullopt);
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(desk_state_dir(), "/h/.local/state/brelk/desk");
  }
  {
    ScopedEnv state("BRELK_DESK_STATE", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(desk_state_dir(), "/tmp/.local/state/brelk/desk");
  }
}

TEST(DeskStatePath, ReplacesEveryCharacterThatIsNotAnAsciiLetterOrDigit) {
  ScopedEnv state("BRELK_DESK_STATE", "/s");
  // "вход@ПК" is 13 bytes but 7 characters, hence 7 underscores. The empty name yields the state
  // directory with a trailing slash, as joining an empty path adds only the separator.
  const std::pair<const char*, const char*> cases[] = {
      {"user@machine", "/s/user_machine"},
      {"user.machine", "/s/user_machine"},
      {"shots", "/s/shots"},
      {"../x", "/s/___x"},
      {"вход@ПК", "/s/_______"},
      {"a b/c", "/s/a_b_c"},
      {"", "/s/"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(desk_state_path(name), path) << name;
}

TEST(DeskTargetHost, TakesTheOptionThenTheVariableAndRefusesAnOptionLookalike) {
  // Starts without a host and also covers the writes that desk_target_host makes to this variable
  // further down.
  ScopedEnv host("BRELK_DESK_HOST", std::nullopt);
  EXPECT_EQ(desk_target_host({}).error().message(),
            "desk: нужен --tunnel user@machine (где живёт агент)");
  {
    // A variable that is set but empty is no host.
    ScopedEnv empty("BRELK_DESK_HOST", "");
    EXPECT_FALSE(desk_target_host({}).ok());
  }
  // The option wins, may be empty and is handed on to the programs we start.
  auto given = desk_target_host({{"tunnel", "u@pc"}});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, "u@pc");
  EXPECT_EQ(env_var("BRELK_DESK_HOST"), "u@pc");
  // With no option given, the answer comes from the variable the call above has exported.
  EXPECT_EQ(*desk_target_host({}), "u@pc");
  // The variable still holds a host here, yet the empty option wins.
  EXPECT_EQ(*desk_target_host({{"tunnel", ""}}), "");

  // The bare "-" is the shortest refused host. The message must quote the host, so the user sees
  // what was taken for one.
  for (const char* bad : {"-oProxyCommand=touch /tmp/x", "-"}) {
    auto refused = desk_target_host({{"tunnel", bad}});
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_NE(refused.error().message().find(bad), std::string::npos);
  }
  // The same refusal must hold when the host comes from the environment.
  ScopedEnv from_env("BRELK_DESK_HOST", "-oProxyCommand=x");
  EXPECT_FALSE(desk_target_host({}).ok());
}

// The "state" directory does not exist at the start, so saving has to create two levels, and the
// mode of both is checked at the end.
TEST(AgentToken, LivesInAPrivateFileOfThePrivateHostDirectory) {
  TempDir dir;
  ScopedEnv state("BRELK_DESK_STATE", (dir.path() / "state").string());
  EXPECT_FALSE(load_agent_token("u@pc").has_value());
  auto token = new_agent_token();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->size(), 64u);
  // Two tokens could be equal only if 256 random bits repeated.
  EXPECT_NE(*token, *new_agent_token());
  ASSERT_TRUE(save_agent_token("u@pc", *token).ok());
  EXPECT_EQ(load_agent_token("u@pc"), *token);

  // The host "u@pc" has become the directory u_pc. The mask leaves only the permission bits,
  // without the file type.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "state/u_pc/agent.token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* d : {"state", "state/u_pc"}) {
    ASSERT_EQ(::stat((dir.path() / d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

}  // namespace
}  // namespace brelk::desk
