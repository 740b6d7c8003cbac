// The repository build tool (scripts/brelk-build) on a one-file CMake
// project, alone and as `brelk build` and `brelk verify` run it.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildOptions;
using testing::ChildResult;
using testing::run_child;

// Both routes end at this one script: Fixture::tool runs it by this path, and the fixture's bin
// directory links to it under its plain name.
const std::string kTool = std::string(BRELK_SOURCE_DIR) + "/scripts/brelk-build";

// ASSERT_TRUE returns only from the function it stands in, which has to be void: after a failed
// write the failure is recorded, but the caller goes on.
void put(const fs::path& p, const std::string& bytes) {
  ASSERT_TRUE(make_directories(p.parent_path()));
  ASSERT_TRUE(write_file(p, bytes));
}

// <root>/project: a top-level project and one tool package, tools/hello,
// whose program prints a line and whose one test runs it.
struct Fixture {
  explicit Fixture(const std::string& dir_name = "project") {
    // The tests compare whole paths as text with what the programs print, so links in the
    // temporary directory's own path are resolved first.
    project = *canonical_path(dir.path()) / dir_name;
    put(project / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\nproject(fixture LANGUAGES CXX)\n"
        "enable_testing()\nadd_subdirectory(tools/hello)\n");
    put(tools() / "hello" / "CMakeLists.txt",
        "add_executable(hello main.cpp)\nadd_test(NAME hello_runs COMMAND hello)\n");
    set_exit_code(0);
    fs::create_directories(dir.path() / "bin");
    // Puts the tool on the PATH that env() builds, so a child can find it by name.
    fs::create_symlink(kTool, dir.path() / "bin" / "brelk-build");
    put(config(), "tools_dir = \"" + tools().string() + "\"\n");
  }

  // Rewrites the whole source. The code becomes the program's exit status, and CTest takes a
  // nonzero one as a failure: with 1 the program still compiles and prints its line, but
  // hello_runs fails.
  void set_exit_code(int code) {
    put(tools() / "hello" / "main.cpp",
        "#include <cstdio>\nint main() { std::puts(\"hello from "
        "fixture\"); return " +
            std::to_string(code) + "; }\n");
  }

  fs::path tools() const { return project / "tools"; }
  fs::path target() const { return project / "target"; }
  fs::path config() const { return dir.path() / "config.toml"; }

  // The fixture's bin comes first in PATH, so its brelk-build wins over an installed one. The
  // working directory matters too: the tool looks there for CMakeLists.txt.
  ChildOptions env() const {
    ChildOptions o;
    o.env = {{"HOME", dir.path().string()},
             {"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"},
             {"BRELK_CONFIG", config().string()}};
    o.cwd = project;
    return o;
  }
  ChildResult tool(std::vector<std::string> args) const {
    // args is a copy, so the program can go in front: {"build", "-p"} runs as kTool build -p, and
    // an empty list runs the tool bare.
    args.insert(args.begin(), kTool);
    return run_child(args, env());
  }
  ChildResult brelk(const std::string& command) const {
    return run_child({testing::brelk_exe(), command}, env());
  }

  TempDir dir;
  fs::path project;
};

TEST(BuildTool, MetadataNamesTheTargetDirectoryAndThePackages) {
  // Quotes and backslashes in the path must survive as JSON.
  Fixture f("we\"ird\\dir");
  auto out = f.tool({"metadata", "--format-version", "1", "--no-deps"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  boost::json::value doc = boost::json::parse(out.out);
  // Parsed values are compared, so spacing and the order of keys don't count, while the order of
  // the packages does: the top-level project, then hello.
  EXPECT_EQ(
      doc,
      boost::json::parse(boost::json::serialize(boost::json::value{
          {"version", 1},
          {"workspace_root", f.project.string()},
          {"target_directory", f.target().string()},
          {"packages",
           boost::json::array{
               {{"name", "fixture"}, {"manifest_path", (f.project / "CMakeLists.txt").string()}},
               {{"name", "hello"}, {"manifest_path", (f.tools() / "hello" / "CMakeLists.txt").string()}},
           }}})));
  EXPECT_FALSE(path_exists(f.target())) << "metadata builds nothing";
}

TEST(BuildTool, UsageErrorsBuildNothing) {
  Fixture f;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"metadata"},
      {"metadata", "--format-version", "2", "--no-deps"},
      {"build", "-p"},
      {"build", "--target", "hello"},
      {"test", "--release"},
  };
  for (const auto& args : cases) {
    auto out = f.tool(args);
    // 2 marks a bad command line; a good one in the wrong place ends with 1, as below.
    EXPECT_EQ(out.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with("brelk-build: ")) << out.err;
  }
  // All the cases share one fixture, so this single check covers every run of the loop.
  EXPECT_FALSE(path_exists(f.target()));

  ChildOptions elsewhere = f.env();
  // tools/ has no CMakeLists.txt of its own, but its parent has one: the tool must not search
  // upwards.
  elsewhere.cwd = f.tools();
  auto no_project = run_child({kTool, "build"}, elsewhere);
  EXPECT_EQ(no_project.exit_code, 1);
  EXPECT_EQ(no_project.err, "brelk-build: нет CMakeLists.txt в " + f.tools().string() + "\n");
}

TEST(BuildTool, BrelkBuildInstallsTheReleaseExecutableAndVerifyRunsItsTests) {
  Fixture f;
  ASSERT_TRUE(make_directories(f.project / ".git"));

  auto build = f.brelk("build");
  ASSERT_EQ(build.exit_code, 0) << build.err;
  const fs::path installed = f.tools() / "hello" / "hello";
  EXPECT_EQ(build.out, "hello → " + installed.string() + "\nсобрано тулов: 1\n");
  EXPECT_TRUE(path_is_file(f.target() / "release" / "hello"));
  auto ran = run_child({installed.string()});
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_EQ(ran.out, "hello from fixture\n");

  auto green = f.brelk("verify");
  ASSERT_EQ(green.exit_code, 0) << green.err;
  // Cuts out the first line with its line end. Without any line end, npos + 1 is 0, the cut is
  // empty and the check fails.
  EXPECT_EQ(green.out.substr(0, green.out.find('\n') + 1), "── brelk-build check\n");
  EXPECT_TRUE(green.out.ends_with("── selftest тулов\nverify ok\n")) << green.out;
  // verify builds in a tree apart from the release one that build filled.
  EXPECT_TRUE(path_is_file(f.target() / "debug" / "hello"));

  // An edited source is rebuilt; its failing test makes the test step red.
  f.set_exit_code(1);
  auto red = f.brelk("verify");
  EXPECT_EQ(red.exit_code, 1);
  EXPECT_TRUE(red.err.ends_with("Error: \"brelk-build test --workspace: красный (код Some(8))\"\n"))
      << red.err;
  // The green run ended with this heading; the red one stops at the failed test step before
  // reaching it.
  EXPECT_EQ(red.out.find("── selftest тулов"), std::string::npos);
}

}  // namespace
}  // namespace brelk
