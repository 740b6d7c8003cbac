// `brelk build` through the real program, with a logging stand-in for the
// build tool.
#include "cli/build_command.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/cli/build_tool_standin.h"

namespace brelk {
namespace {

using testing::StandinRepo;

std::string metadata_call(const StandinRepo& r) {
  return r.repo().string() + "|metadata|--format-version|1|--no-deps";
}

// A file that can't be read gives "(none)", so a missing install shows up as a plain mismatch.
std::string text(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r ? *r : "(none)";
}

// Permission bits alone, without the file type; 0 when stat fails.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(BuildCommand, NamedToolsAreBuiltInOneCallAndOnlyTheyAreInstalled) {
  StandinRepo r;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    r.add_tool(name);
    r.add_built(name, std::string("new ") + name);
  }
  // The old file differs in both content and mode, so the checks below show that an install
  // replaces the text and also turns 0700 into 0755.
  StandinRepo::put(r.tools() / "alpha" / "alpha", "old alpha", 0700);

  auto out = r.run("build", {"gamma", "alpha"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The build call keeps the order of the command line, gamma before alpha, while the install
  // lines below come out sorted by name.
  EXPECT_EQ(r.calls(), (std::vector<std::string>{
                           r.repo().string() + "|build|--release|-p|gamma|-p|alpha", metadata_call(r)}));
  EXPECT_EQ(out.out, "alpha → " + (r.tools() / "alpha" / "alpha").string() + "\n" + "gamma → " +
                         (r.tools() / "gamma" / "gamma").string() + "\n" + "собрано тулов: 2\n");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(text(r.tools() / "alpha" / "alpha"), "new alpha");
  EXPECT_EQ(mode_of(r.tools() / "alpha" / "alpha"), 0755u);
  EXPECT_EQ(text(r.tools() / "gamma" / "gamma"), "new gamma");
  // beta has a fresh executable too, but it wasn't named, so it stays where it was built.
  EXPECT_FALSE(path_exists(r.tools() / "beta" / "beta"));
}

TEST(BuildCommand, WithoutNamesTheWorkspaceIsBuiltAndEveryBuiltPackageInstalled) {
  StandinRepo r;
  r.add_tool("alpha");
  r.add_built("alpha", "new alpha");
  r.add_tool("beta");  // not built
  // Build output and a directory aren't enough: `loose` has no manifest, and in `dirmanifest` the
  // manifest is itself a directory, so neither counts as a package.
  r.add_built("loose", "not a package");
  (void)make_directories(r.tools() / "loose");
  (void)make_directories(r.tools() / "dirmanifest" / "CMakeLists.txt");
  r.add_built("dirmanifest", "x");
  // The byte 0xff is never valid in UTF-8. A package with such a name is passed over without a
  // notice, although it has a manifest and a built executable.
  const std::string bad_name = "bad\xff";
  r.add_tool(bad_name);
  r.add_built(bad_name, "x");
  StandinRepo::put(r.tools() / "CMakeLists.txt", "# the tools directory itself");

  auto out = r.run("build");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(r.calls(), (std::vector<std::string>{r.repo().string() + "|build|--release|--workspace",
                                                 metadata_call(r)}));
  EXPECT_EQ(out.out, "alpha → " + (r.tools() / "alpha" / "alpha").string() + "\nсобрано тулов: 1\n");
  // A package without an executable only earns a notice: the run still succeeds, and the count of
  // 1 leaves it out.
  EXPECT_EQ(out.err,
            "[brelk] beta: нет " + (r.target() / "release" / "beta").string() + " — пропускаю\n");
  EXPECT_FALSE(path_exists(r.tools() / "loose" / "loose"));
  EXPECT_FALSE(path_exists(r.tools() / bad_name / bad_name));
}

TEST(BuildCommand, ANameThatIsNoToolRunsNothing) {
  StandinRepo r;
  r.add_tool("alpha");
  (void)make_directories(r.tools() / "empty");
  (void)make_directories(r.tools() / "dirmanifest" / "CMakeLists.txt");
  // With these two manifests "." and ".." also lead to directories that hold one, so finding a
  // manifest can't be enough to accept a name.
  StandinRepo::put(r.tools() / "CMakeLists.txt", "#");
  StandinRepo::put(r.repo() / "CMakeLists.txt", "#");
  // "../tools/alpha" reaches a real tool and is still refused. The valid alpha in front shows that
  // one bad name stops the whole command.
  for (std::string name : {"missing", "empty", "dirmanifest", ".", "..", "../tools/alpha", ""}) {
    auto out = r.run("build", {"alpha", name});
    EXPECT_EQ(out.exit_code, 1) << name;
    EXPECT_EQ(out.err, "Error: \"нет тула " + name + " в " + r.tools().string() + "\"\n") << name;
    EXPECT_EQ(out.out, "") << name;
  }
  // The log is still empty after all the runs, so names are checked before the build tool is first
  // started.
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
}

TEST(BuildCommand, AFailedBuildStopsBeforeAnythingIsAskedOrInstalled) {
  StandinRepo r;
  r.add_tool("alpha");
  r.add_built("alpha", "new alpha");
  r.options.env["STANDIN_FAIL"] = "build";
  auto out = r.run("build");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "diagnostics of build\nError: \"brelk-build build завершился с ошибкой\"\n");
  // The single call is the build. Metadata is asked for only after a successful build, so the
  // executable already in the target directory isn't installed.
  EXPECT_EQ(r.calls().size(), 1u);
  EXPECT_FALSE(path_exists(r.tools() / "alpha" / "alpha"));
}

TEST(BuildCommand, UnusableMetadataIsTheError) {
  struct Case {
    const char* fail;  // verb the stand-in fails
    std::string metadata;
    std::string error;
  };
  // The first case fails by exit status, the next three parse but hold no string under the key,
  // and the last is cut short, so the parser's own message comes through.
  const Case cases[] = {
      {"metadata", "", "brelk-build metadata упал"},
      {"", "{}", "brelk-build metadata без target_directory"},
      {"", "{\"target_directory\":5}", "brelk-build metadata без target_directory"},
      {"", "[\"target_directory\"]", "brelk-build metadata без target_directory"},
      {"", "{\"target_directory\":", "EOF while parsing a value at line 1"},
  };
  // A new repository for each case starts with an empty call log, so two calls mean one build and
  // one metadata query.
  for (const Case& c : cases) {
    StandinRepo r;
    r.add_tool("alpha");
    r.options.env["STANDIN_FAIL"] = c.fail;
    r.options.env["STANDIN_METADATA"] = c.metadata;
    auto out = r.run("build");
    EXPECT_EQ(out.exit_code, 1) << c.metadata;
    EXPECT_NE(out.err.find(c.error), std::string::npos) << out.err;
    EXPECT_EQ(r.calls().size(), 2u) << c.metadata;
  }
}

TEST(BuildCommand, AFailedCopyKeepsTheOldExecutableAndEarlierInstalls) {
  StandinRepo r;
  r.add_tool("alpha");
  r.add_built("alpha", "new alpha");
  r.add_tool("beta");
  (void)make_directories(r.target() / "release" / "beta");  // unreadable as a file
  // A directory stands where beta's executable should be: it exists, but reading it fails. alpha
  // sorts first and is already installed by then.
  StandinRepo::put(r.tools() / "beta" / "beta", "old beta", 0755);

  auto out = r.run("build");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.out, "alpha → " + (r.tools() / "alpha" / "alpha").string() + "\n");
  EXPECT_EQ(out.err, "Error: \"не удалось прочитать " + (r.target() / "release" / "beta").string() +
                         ": Is a directory\"\n");
  EXPECT_EQ(text(r.tools() / "alpha" / "alpha"), "new alpha");
  EXPECT_EQ(text(r.tools() / "beta" / "beta"), "old beta");
  // Listing the whole directory would reveal a temporary file left by the failed copy. The names
  // are sorted because directory iteration has no fixed order.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(r.tools() / "beta")) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CMakeLists.txt", "beta"}));
}

TEST(BuildCommand, HelpNeedsNoConfiguration) {
  StandinRepo r;
  // The unclosed array is invalid TOML, so help must be answered before the configuration is
  // loaded. The plain `build` below shows that this file does fail to load.
  StandinRepo::put(r.config(), "tools_dir = [");
  for (const char* flag : {"--help", "--h"}) {
    auto out = r.run("build", {flag});
    EXPECT_EQ(out.exit_code, 0) << flag;
    EXPECT_EQ(out.out,
              "brelk build [<tool>…] — без аргументов весь workspace, с аргументами — только "
              "названные тулы\n");
    EXPECT_EQ(out.err, "");
  }
  auto broken = r.run("build");
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.err.find(r.config().string()), std::string::npos) << broken.err;
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
}

TEST(BuildCommand, ToolsDirWithoutParentHasNowhereToBuild) {
  StandinRepo r;
  // The build runs in the parent of tools_dir, and the root directory has nothing above it.
  StandinRepo::put(r.config(), "tools_dir = \"/\"\n");
  auto out = r.run("build");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: \"у tools_dir нет родителя — негде запускать brelk-build\"\n");
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
}

TEST(BuildCommand, AMissingBuildToolIsTheStartError) {
  StandinRepo r;
  r.options.env["PATH"] = "/usr/bin:/bin";
  auto out = r.run("build");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: \"ошибка системы: No such file or directory\"\n");
}

}  // namespace
}  // namespace brelk
