/*
 * Checks program lookup against real files in a temporary directory, and environment merging
 * against literal lists. The lookup tests place the same names in several directories, so the path
 * returned shows which source won. The environment test compares whole lists, which pins the order
 * of entries as well as their values.
 */
#include "exec/process_setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// chmod sets the mode exactly, whatever the process's umask; passing 0644 makes a file that lookup
// must skip.
std::filesystem::path make_tool(const std::filesystem::path& dir, const std::string& name,
                                unsigned mode = 0755) {
  EXPECT_TRUE(make_directories(dir));
  auto path = dir / name;
  EXPECT_TRUE(write_file(path, "#!/bin/sh\n"));
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(ResolveProgram, BareNamesSearchPathEnvThenExeDirThenCallerPath) {
  TempDir t;
  auto tools = t.path() / "tools", exe = t.path() / "exe", caller = t.path() / "caller";
  auto in_tools = make_tool(tools, "both");
  auto in_exe = make_tool(exe, "both");
  make_tool(exe, "exe_only");
  // A second copy in a later source, which must lose to the one in exe.
  make_tool(caller, "exe_only");
  auto in_caller = make_tool(caller, "caller_only");
  make_tool(tools, "caller_only", 0644);  // not executable: passed over
  // Starts with two empty entries and a directory that does not exist; the search has to get past
  // all three to reach tools.
  std::string path_env = "::" + (t.path() / "missing").string() + ":" + tools.string();

  EXPECT_EQ(*resolve_program("both", path_env, exe, caller.string()), in_tools);
  EXPECT_EQ(*resolve_program("both", std::nullopt, exe, caller.string()), in_exe);
  EXPECT_EQ(*resolve_program("exe_only", path_env, exe, caller.string()), exe / "exe_only");
  EXPECT_EQ(*resolve_program("caller_only", path_env, exe, caller.string()), in_caller);
  // Only the non-executable copy in tools is left to find, so the lookup ends in the not-found
  // error.
  EXPECT_EQ(resolve_program("caller_only", path_env, std::nullopt, std::nullopt).error().message(),
            "No such file or directory");
}

TEST(ResolveProgram, PathsAreUsedAsGivenAndOddNamesAreNotFound) {
  EXPECT_EQ(*resolve_program("./run.sh", std::nullopt, std::nullopt, "/bin"),
            std::filesystem::path("./run.sh"));
  // Nothing exists at this path, yet it comes back unchanged because a name with a slash is never
  // looked up.
  EXPECT_EQ(*resolve_program("/no/such/tool", std::nullopt, std::nullopt, "/bin"),
            std::filesystem::path("/no/such/tool"));
  // Both search lists are given, so the failure comes from the names themselves and not from
  // having nowhere to look.
  for (const char* name : {"", ".", ".."}) {
    auto r = resolve_program(name, "/bin", std::nullopt, "/bin:/usr/bin");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "No such file or directory");
  }
}

TEST(ChildEnvironment, LaterEntriesWinAndNamesAppearOnce) {
  EnvList base = {{"HOME", "/h"},
                  {"PATH", "/usr/bin"},
                  {"path", "lower"},
                  {"HOME", "/dup"},
                  {"BRELK_ATTACH_DIR", "/old"}};
  EnvList extra = {{"X", "1"}, {"PATH", "/mine"}, {"X", "2"}, {"BAD=NAME", "v"}, {"", "v"}};
  auto env = child_environment(base, "/tools", std::filesystem::path("/attach"), extra);
  // PATH goes from /usr/bin to /tools to /mine but keeps its second place from base. Lowercase
  // path stays a separate entry, and the two names that cannot form an entry are gone.
  EnvList expected = {{"HOME", "/dup"},
                      {"PATH", "/mine"},
                      {"path", "lower"},
                      {"BRELK_ATTACH_DIR", "/attach"},
                      {"X", "2"}};
  EXPECT_EQ(env, expected);

  // With nothing overlaid, the duplicate HOME in base is still merged, with the later value in the
  // first position.
  auto plain = child_environment(base, std::nullopt, std::nullopt, {});
  EnvList expected_plain = {{"HOME", "/dup"},
                            {"PATH", "/usr/bin"},
                            {"path", "lower"},
                            {"BRELK_ATTACH_DIR", "/old"}};
  EXPECT_EQ(plain, expected_plain);
}

}  // namespace
}  // namespace brelk
