/*
 * Checks how places are derived from environment variables, the executable and a Config. Whatever
 * follows the environment is run in a separate probe process, given an exact set of variables and,
 * where needed, another executable path; its results come back as named values. The path functions
 * are called directly with tables of paths, among them odd ones such as the empty path, a root and
 * a trailing separator.
 */
#include "config/locations.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/config/config_probe.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Each row runs the probe with exactly this environment.
TEST(Locations, ConfigFileAndDataDirFollowTheEnvironment) {
  // `data` is the expected data directory; the sessions, mail, skills, tickets and tools
  // directories are checked as that plus a suffix, so a row needs just two results.
  struct Case {
    const char* what;
    Env env;
    std::string config_file;
    std::string data;
  };
  // Rows set several variables at once to show which one wins: with a blank BRELK_CONFIG_DIR and
  // APPDATA "/ad", the configuration goes to "/ad/brelk" despite HOME. BRELK_CONFIG and
  // BRELK_CONFIG_DIR do not move the data directory, which in those rows follows the other
  // variables.
  const Case cases[] = {
      {"nothing set", {}, "./.config/brelk/config.toml", "./.local/share/brelk"},
      {"HOME", {{"HOME", "/h"}}, "/h/.config/brelk/config.toml", "/h/.local/share/brelk"},
      {"empty HOME, USERPROFILE",
       {{"HOME", ""}, {"USERPROFILE", "/u"}},
       "/u/.config/brelk/config.toml",
       "/u/.local/share/brelk"},
      {"blank HOME is used", {{"HOME", " "}}, " /.config/brelk/config.toml", " /.local/share/brelk"},
      {"empty BRELK_CONFIG is the path",
       {{"BRELK_CONFIG", ""}, {"BRELK_CONFIG_DIR", "/x"}, {"HOME", "/h"}},
       "",
       "/h/.local/share/brelk"},
      {"BRELK_CONFIG of a missing file",
       {{"BRELK_CONFIG", "/nope/c.toml"}, {"BRELK_CONFIG_DIR", "/x"}},
       "/nope/c.toml",
       "./.local/share/brelk"},
      {"blank BRELK_CONFIG_DIR",
       {{"BRELK_CONFIG_DIR", "   "}, {"APPDATA", "/ad"}, {"HOME", "/h"}},
       "/ad/brelk/config.toml",
       "/ad/brelk"},
      {"padded BRELK_CONFIG_DIR",
       {{"BRELK_CONFIG_DIR", "  /cd \t"}, {"HOME", "/h"}},
       "/cd/config.toml",
       "/h/.local/share/brelk"},
      {"no ~ expansion", {{"BRELK_CONFIG_DIR", "~/cfg"}}, "~/cfg/config.toml", "./.local/share/brelk"},
      {"APPDATA alone", {{"APPDATA", "/ad"}}, "/ad/brelk/config.toml", "/ad/brelk"},
      {"empty APPDATA is not honoured",
       {{"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}},
       "/xc/brelk/config.toml",
       "/xd/brelk"},
      {"blank APPDATA is set and not empty",
       {{"APPDATA", "  "}, {"HOME", "/h"}},
       "  /brelk/config.toml",
       "  /brelk"},
      {"blank XDG values",
       {{"XDG_CONFIG_HOME", "  "}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/brelk/config.toml",
       "/h/.local/share/brelk"},
      {"padded XDG values",
       {{"XDG_CONFIG_HOME", " /xc "}, {"XDG_DATA_HOME", " /xd "}},
       "/xc/brelk/config.toml",
       "/xd/brelk"},
      {"padded BRELK_DATA_DIR wins over APPDATA",
       {{"BRELK_DATA_DIR", "  /dd "}, {"APPDATA", "/ad"}},
       "/ad/brelk/config.toml",
       "/dd"},
      {"blank BRELK_DATA_DIR",
       {{"BRELK_DATA_DIR", "  "}, {"HOME", "/h"}},
       "/h/.config/brelk/config.toml",
       "/h/.local/share/brelk"},
      {"values that are not UTF-8 count as unset",
       {{"BRELK_CONFIG", "\xff"},
        {"BRELK_CONFIG_DIR", "\xfe"},
        {"APPDATA", "\xfd"},
        {"XDG_DATA_HOME", "\xfc"},
        {"HOME", "\xff"},
        {"USERPROFILE", "/u"}},
       "/u/.config/brelk/config.toml",
       "/u/.local/share/brelk"},
  };
  for (const Case& c : cases) {
    auto out = testing::run_config_probe({"locations"}, c.env);
    ASSERT_EQ(out.exit_code, 0) << c.what << out.err;
    EXPECT_EQ(out.values["config_file_path"], c.config_file) << c.what;
    EXPECT_EQ(out.values["data_dir"], c.data) << c.what;
    EXPECT_EQ(out.values["sessions_dir"], c.data + "/sessions") << c.what;
    EXPECT_EQ(out.values["mail_dir"], c.data + "/mail") << c.what;
    EXPECT_EQ(out.values["skills_dir"], c.data + "/skills") << c.what;
    EXPECT_EQ(out.values["tickets_dir"], c.data + "/tickets") << c.what;
    // This holds as long as no "tools" directory lies beside the probe, since default_tools_dir
    // prefers that one.
    EXPECT_EQ(out.values["tools_dir"], c.data + "/tools") << c.what;
    // The path is set even when it is empty, so dotenv_path does not fall back on this process's
    // own environment.
    EXPECT_EQ(out.values["dotenv_path"], dotenv_path(Config{.path = c.config_file}).string()) << c.what;
  }
}

// A copy of the probe in an installation that ships a tools directory.
TEST(Locations, ToolsBesideTheExecutableAreTheDefaultAndBinGoesToTheInstance) {
  TempDir dir;
  fs::path install = dir.path() / "install";
  ASSERT_TRUE(make_directories(install / "tools"));
  fs::path probe = install / "config_probe";
  // default_tools_dir looks in the executable's own directory, so the probe has to run from a copy
  // inside the made-up installation.
  fs::copy_file(BRELK_CONFIG_PROBE, probe);
  fs::path config = dir.path() / "config.toml";
  ASSERT_TRUE(write_file(config, "sessions_dir = \"/inst/sessions\"\n"));

  // tools_dir is not given in this file, so the default applies: its parent is the installation,
  // and bin moves to the parent of sessions_dir, "/inst".
  auto out = testing::run_config_probe({"load", config.string()}, {{"HOME", "/h"}}, probe.string());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.values["tools_dir"], (install / "tools").string());
  EXPECT_EQ(out.values["tool_bin_dir"], "/inst/bin");

  // Elsewhere the tools live in the data directory and bin lies beside them.
  ASSERT_TRUE(write_file(config, "tools_dir = \"/data/brelk/tools/\"\n"));
  // The installation still has its tools directory; what counts is that the parent of the
  // configured one, "/data/brelk", is not the executable's directory.
  out = testing::run_config_probe({"load", config.string()}, {{"HOME", "/h"}}, probe.string());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.values["tool_bin_dir"], "/data/brelk/bin");
}

TEST(Locations, ToolBinDirBesideToolsDirElsewhere) {
  struct Case {
    const char* tools_dir;
    const char* bin;
  };
  // The empty path and "/" have no parent, so "." steps in; a bare "tools" has an empty parent,
  // and nothing goes before "bin".
  const Case cases[] = {
      {"/data/brelk/tools", "/data/brelk/bin"},
      {"/data/brelk/tools/", "/data/brelk/bin"},
      {"tools", "bin"},
      {"", "./bin"},
      {"/", "./bin"},
  };
  for (const Case& c : cases) {
    Config config;
    config.tools_dir = c.tools_dir;
    // Set so that a wrong choice would show as "/inst/bin".
    config.sessions_dir = "/inst/sessions";
    EXPECT_EQ(tool_bin_dir(config), fs::path(c.bin)) << c.tools_dir;
  }
}

TEST(Locations, ParentOrDot) {
  struct Case {
    const char* path;
    const char* parent;
  };
  // A bare name gives the empty path, not ".", because it does have a parent, if an empty one.
  const Case cases[] = {
      {"", "."}, {"/", "."}, {"name", ""}, {"a/b", "a"}, {"a/b/", "a"}, {"/x", "/"}, {"/a/b/c", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_or_dot(c.path), fs::path(c.parent)) << c.path;
}

TEST(Locations, DotenvLiesBesideTheConfigurationFile) {
  struct Case {
    const char* config;
    const char* dotenv;
  };
  // "/a/.." keeps its last component: replacing it would give "/a/.env", a file inside "/a"
  // instead of above it.
  const Case cases[] = {
      {"/etc/brelk/config.toml", "/etc/brelk/.env"},
      {"my.toml", ".env"},
      {"", ".env"},
      {"/a/..", "/a/../.env"},
      {"/", "/.env"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dotenv_path(Config{.path = fs::path(c.config)}), fs::path(c.dotenv)) << c.config;
  }
}

TEST(Locations, RepoRootIsTheImmediateParentHoldingGit) {
  TempDir dir;
  fs::path repo = dir.path() / "repo";
  ASSERT_TRUE(make_directories(repo / ".git"));
  // The tools directory itself is not created: only the parent's ".git" is looked for.
  auto root = repo_root_from_tools_dir(repo / "tools");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, repo);

  fs::path worktree = dir.path() / "worktree";
  ASSERT_TRUE(make_directories(worktree));
  // In a linked worktree git keeps ".git" as a file, so a file must count too.
  ASSERT_TRUE(write_file(worktree / ".git", "gitdir: ../repo/.git/worktrees/w\n"));
  root = repo_root_from_tools_dir(worktree / "tools");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, worktree);

  // The repository one level higher is not found, since the search does not climb.
  auto deep = repo_root_from_tools_dir(repo / "sub" / "tools");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(),
            "в " + (repo / "sub").string() + " нет .git — улучшению нужен репозиторий исходников");

  for (const char* no_parent : {"", "/"}) {
    auto none = repo_root_from_tools_dir(no_parent);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "не могу определить репозиторий из tools_dir");
  }
}

TEST(Locations, DefaultShellIsShDashC) {
  EXPECT_EQ(default_shell(), (std::vector<std::string>{"sh", "-c"}));
}

}  // namespace
}  // namespace brelk
