// `brelk improve` through the real program: a fixture source repository
// (a git repository with a tiny CMake project and its tools directory), a
// logging stand-in for the build tool, the scripted model server, and an
// installed core on PATH that the command may replace.
#include "cli/improve_command.h"

#include <iostream>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "cli/improve_prompt.h"
#include "log/log_read.h"
#include "runtime/tickets.h"
#include "tests/support/cli/build_tool_standin.h"
#include "tests/support/model_server.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::ModelServer;
using testing::StandinRepo;

// Two scripts with different text, so comparing bytes tells which core is installed.
const std::string kOldCore = "#!/bin/sh\necho old core\n";
const std::string kNewCore = "#!/bin/sh\necho new core\n";

// Every request of this server is refused, so a run against it fails.
constexpr const char* kRefusingModel = R"([{"kind": "status", "status": 400, "body": "bad request"}])";

// One complete scene per test: repository, instance data, configuration, an installed core and a
// built one. A test changes single pieces after construction, for example removing the built file,
// and then runs the command.
struct ImproveRepo : StandinRepo {
  explicit ImproveRepo(const std::string& model_base_url) {
    put(repo() / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\nproject(fixture LANGUAGES CXX)\n"
        "add_subdirectory(tools/hello)\n");
    add_tool("hello");
    // The command refuses a repository without .git. The result is checked with EXPECT because
    // ASSERT returns from the function, which a constructor does not allow.
    auto init = testing::run_child({"git", "init", "-q", repo().string()}, options);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    // Only top-level keys are written and no table is opened, so a test can append another
    // top-level key such as max_turns to the end of the file.
    put(config(), "tools_dir = \"" + tools().string() + "\"\n" + "sessions_dir = \"" +
                      sessions().string() + "\"\n" + "tickets_dir = \"" + tickets().string() + "\"\n" +
                      "base_url = \"" + model_base_url + "\"\n" + "model = \"test-model\"\n");
    options.env["BRELK_API_KEY"] = "test-key";
    put(installed(), kOldCore, 0755);
    put(built(), kNewCore, 0755);
  }

  // The parent of the sessions directory, which is the value the command puts into the instruction
  // as the instance.
  fs::path instance() const { return repo().parent_path() / "instance"; }
  fs::path sessions() const { return instance() / "sessions"; }
  fs::path tickets() const { return instance() / "tickets"; }
  fs::path installed() const { return repo().parent_path() / "bin" / "brelk"; }
  // The debug directory, because the command builds without asking for another profile.
  fs::path built() const { return target() / "debug" / "brelk"; }

  // A logged call is the working directory and then the arguments, joined by "|". The directory at
  // the front proves that the tool was started in the repository.
  std::string build_call() const { return repo().string() + "|build"; }
  std::string metadata_call() const {
    return repo().string() + "|metadata|--format-version|1|--no-deps";
  }

  std::string installed_bytes() const { return read_file(installed()).value(); }

  // The one transcript the command made.
  std::vector<Rec> transcript() const {
    auto ids = list_session_ids(sessions());
    EXPECT_EQ(ids.size(), 1u);
    // ASSERT cannot be used in a function that returns a value, so the early return protects the
    // index below.
    if (ids.size() != 1) return {};
    return read_log_lines(sessions() / (ids[0] + ".jsonl"), std::cerr).value();
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ImproveCommand, TheSessionStartsWithTheFilledInstructionFromImprove) {
  ModelServer model(kRefusingModel);
  ImproveRepo r(model.base_url());
  StandinRepo::put(r.tickets() / "a.md", "status: open\nkind: bug\ntarget: core\nhits: 2\n");
  // A finished ticket; the expected block further down holds only "a", so this one must be
  // filtered out.
  StandinRepo::put(r.tickets() / "b.md", "status: done\n");
  // The command reads the date itself. Taking it before and after the run allows for midnight
  // passing in between: the text must match one of the two.
  const std::string date_before = utc_date_text(unix_now());
  auto out = r.run("improve", {"--session", "ignored", "--new"});
  const std::string date_after = utc_date_text(unix_now());

  auto records = r.transcript();
  // The two records are read by index below, so the test stops here if the log is shorter.
  ASSERT_GE(records.size(), 2u);
  ASSERT_NE(records[0].get_if<Rec::Meta>(), nullptr);
  EXPECT_EQ(records[0].get_if<Rec::Meta>()->parent, "");
  const auto* user = records[1].get_if<Rec::User>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->source, "improve");
  EXPECT_TRUE(user->parts.empty());
  // The ticket file's four lines become one heading and one line joined by " | ".
  const std::string block = "=== a ===\nstatus: open | kind: bug | target: core | hits: 2\n";
  auto expected = [&](const std::string& date) {
    return fill_improve_prompt({.repo = r.repo(),
                                .tickets = block,
                                .tickets_dir = r.tickets(),
                                .instance = r.instance(),
                                .date = date});
  };
  EXPECT_TRUE(user->text == expected(date_before) || user->text == expected(date_after));
  // Checked apart from fill_improve_prompt: the comparison above uses that function on both sides
  // and would not notice a repository path left out.
  EXPECT_TRUE(contains(user->text, "в репозитории харнесса " + r.repo().string() + ":"));

  // A new id, never --session's; the notice names it with the provider.
  const std::string id = list_session_ids(r.sessions()).at(0);
  EXPECT_NE(id, "ignored");
  EXPECT_TRUE(
      out.err.starts_with("[brelk] улучшение " + id + " → " + model.base_url() + " (test-model)\n"))
      << out.err;
}

TEST(ImproveCommand, ARunThatDidNotEndOkIsRebuiltButNotInstalled) {
  struct Case {
    std::string name;
    std::string script;
    std::string extra_config;
    int exit_code;
  };
  // Both runs end without success but differ in status: a refused request is an error, 1, while
  // the turn limit is not, 0. In the second case the model's first reply asks for a tool, so
  // max_turns = 1 ends the run before the closing text can finish it.
  const std::vector<Case> cases = {
      {"run failed", kRefusingModel, "", 1},
      // Stopped by the turn limit: the work is unfinished, the result no error.
      {"turn limit",
       R"([{"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "pwd"}}]},
                         {"kind": "text", "content": "итог"}])",
       "max_turns = 1\n", 0},
  };
  for (const Case& c : cases) {
    ModelServer model(c.script);
    ImproveRepo r(model.base_url());
    // The file is read and written again with the extra line at its end; for the first case
    // nothing is added.
    StandinRepo::put(r.config(), read_file(r.config()).value() + c.extra_config);
    auto out = r.run("improve");
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name << "\n" << out.err;
    // Rebuilt in the repository with the default profile; no checks, since
    // nothing may be installed.
    EXPECT_EQ(r.calls(), (std::vector<std::string>{r.build_call(), r.metadata_call()})) << c.name;
    EXPECT_TRUE(contains(out.err, "[brelk] прогон не закончился успешно — " + r.installed().string() +
                                      " не заменён\n"))
        << c.name << "\n"
        << out.err;
    // The wording of a successful installation must be absent as well, so a notice followed by a
    // replacement would fail here.
    EXPECT_FALSE(contains(out.err, "бинарник обновлён")) << c.name;
    EXPECT_EQ(r.installed_bytes(), kOldCore) << c.name;
  }
}

TEST(ImproveCommand, TheAgentWorksInTheRepository) {
  ModelServer model(
      R"([{"kind": "tool_calls", "calls": [{"name": "run", "arguments": {"command": "pwd"}}]},
                        {"kind": "text", "content": "Готово."}])");
  ImproveRepo r(model.base_url());
  auto out = r.run("improve");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::string results;
  // Tool results alone are collected: the repository's path also stands in the instruction, and
  // searching the whole log would find it there.
  for (const Rec& rec : r.transcript()) {
    if (rec.get_if<Rec::ToolResult>()) results += serialize_rec(rec);
  }
  // The closing quote directly after the path makes it the whole text, so a directory below the
  // repository would not match.
  EXPECT_TRUE(contains(results, "\"text\":\"" + r.repo().string() + "\"")) << results;
}

TEST(ImproveCommand, RebuildOutcomesThatComeBeforeTheInstallDecision) {
  struct Case {
    std::string name;
    std::string fail;         // the stand-in verb that fails
    bool installed_on_path;   // bin/brelk present
    bool built_core_on_path;  // the target's debug directory first in PATH
    std::string line;         // the rebuild line on stderr, empty for none
    std::size_t calls;
  };
  // The calls show how far the rebuild got: a failed build stops after 1, everything else goes on
  // to ask for the metadata, 2. None reaches the checks, which would add further calls.
  const std::vector<Case> cases = {
      {"build fails", "build", true, false,
       "[brelk] пересборка ядра не удалась: brelk-build build завершился с ошибкой\n", 1},
      {"metadata fails", "metadata", true, false,
       "[brelk] пересборка ядра не удалась: brelk-build metadata упал\n", 2},
      {"no core in PATH", "", false, false,
       "[brelk] brelk не найден в PATH — бинарник только пересобран\n", 2},
      {"PATH core is the built one", "", true, true, "", 2},
  };
  for (const Case& c : cases) {
    ModelServer model(kRefusingModel);
    ImproveRepo r(model.base_url());
    r.options.env["STANDIN_FAIL"] = c.fail;
    if (!c.installed_on_path) (void)remove_file(r.installed());
    if (c.built_core_on_path) {
      // Put at the front of PATH, the built core is found before the installed one. Source and
      // destination are then the same file, there is nothing to replace, and no line is printed.
      r.options.env["PATH"] = r.built().parent_path().string() + ":" + r.options.env["PATH"];
    }
    auto out = r.run("improve");
    // The status comes from the refused model request in every case; the rebuild's own failure
    // does not add to it.
    EXPECT_EQ(out.exit_code, 1) << c.name;
    EXPECT_EQ(r.calls().size(), c.calls) << c.name;
    // "не заменён" belongs to the later decision about the run and the checks, so its absence
    // shows that the rebuild stopped earlier.
    EXPECT_FALSE(contains(out.err, "не заменён")) << c.name << "\n" << out.err;
    if (!c.line.empty()) {
      EXPECT_TRUE(contains(out.err, c.line)) << c.name << "\n" << out.err;
    }
    EXPECT_FALSE(contains(out.err, "[brelk] бинарник обновлён")) << c.name;
    if (c.installed_on_path) {
      EXPECT_EQ(r.installed_bytes(), kOldCore) << c.name;
    }
  }
}

// A model that answers at once, so the run ends ok.
constexpr const char* kAnsweringModel = R"([{"kind": "text", "content": "Готово."}])";

// What tells a replaced file from a rewritten one: writing into a file keeps its inode number, a
// rename over it brings another.
struct Inode {
  ino_t ino = 0;
  mode_t mode = 0;
};
Inode inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and keeps the permission bits, so the result compares directly
  // with 0755.
  return {st.st_ino, st.st_mode & 07777};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImproveCommand, AnOkRunWithGreenChecksReplacesTheRunningCoreByRename) {
  ModelServer model(kAnsweringModel);
  ImproveRepo r(model.base_url());
  // The installed core is the very program that runs the command.
  (void)remove_file(r.installed());
  // A real copy and not a link: a symbolic link in PATH would be passed over by the lookup.
  ASSERT_TRUE(copy_file_atomically(testing::brelk_exe(), r.installed()));
  const Inode before = inode_of(r.installed());
  // Started by the installed path instead of the helper used elsewhere, so the file being replaced
  // is the one in execution.
  auto out = testing::run_child({r.installed().string(), "improve"}, r.options);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The order matters: build, then the question where the output lies, then both checks. The
  // checks come last because they are run only once a replacement is possible.
  EXPECT_EQ(r.calls(), (std::vector<std::string>{r.build_call(), r.metadata_call(),
                                                 r.repo().string() + "|check|--workspace",
                                                 r.repo().string() + "|test|--workspace"}));
  // The checks' report is expected on standard error, which leaves standard output to the agent's
  // text.
  EXPECT_TRUE(contains(out.err, "── brelk-build check\n── brelk-build test --workspace\n")) << out.err;
  EXPECT_TRUE(contains(out.err, "verify ok\n")) << out.err;
  EXPECT_TRUE(out.err.ends_with("[brelk] бинарник обновлён: " + r.installed().string() + "\n"))
      << out.err;
  // The installed file was the real program before the run; now it holds the short script from the
  // build output.
  EXPECT_EQ(r.installed_bytes(), kNewCore);
  const Inode after = inode_of(r.installed());
  EXPECT_NE(after.ino, before.ino);  // a new file renamed into place, not a rewrite
  EXPECT_EQ(after.mode, 0755u);
  EXPECT_EQ(names_in(r.installed().parent_path()), (std::vector<std::string>{"brelk", "brelk-build"}));
  auto records = r.transcript();
  ASSERT_FALSE(records.empty());
  // The session log was closed properly although the program's own file was replaced.
  EXPECT_NE(records.back().get_if<Rec::Done>(), nullptr);
}

TEST(ImproveCommand, RedChecksOrAFailedCopyKeepTheOldCore) {
  struct Case {
    std::string name;
    std::string fail;
    bool built_missing;
    bool built_directory;
    std::string line;
  };
  // The first two cases fail in the checks, the last two while the built core is read. "{}" stands
  // for the installed path and "[built]" for the built one; both are known only once the fixture
  // exists.
  const std::vector<Case> cases = {
      {"check red", "check", false, false,
       "[brelk] verify не прошёл — {} не заменён: brelk-build check: красный (код Some(1))\n"},
      {"tests red", "test", false, false,
       "[brelk] verify не прошёл — {} не заменён: brelk-build test --workspace: красный (код Some(1))\n"},
      {"built core missing", "", true, false,
       "[brelk] пересборка ядра не удалась: не удалось прочитать [built]: No such file or directory\n"},
      {"built core a directory", "", true, true,
       "[brelk] пересборка ядра не удалась: не удалось прочитать [built]: Is a directory\n"},
  };
  for (const Case& c : cases) {
    ModelServer model(kAnsweringModel);
    ImproveRepo r(model.base_url());
    r.options.env["STANDIN_FAIL"] = c.fail;
    if (c.built_missing) (void)remove_file(r.built());
    // Making the directory needs the name to be free, which is why this case also sets
    // built_missing.
    if (c.built_directory) (void)make_directories(r.built());
    const Inode before = inode_of(r.installed());
    auto out = r.run("improve");
    // The run itself ended well, so the status is 0 even though nothing was installed.
    EXPECT_EQ(out.exit_code, 0) << c.name << "\n" << out.err;
    std::string line = c.line;
    if (auto at = line.find("{}"); at != std::string::npos) line.replace(at, 2, r.installed().string());
    if (auto at = line.find("[built]"); at != std::string::npos) line.replace(at, 7, r.built().string());
    // The refusal must be the last thing written; text after it would mean that the rebuild went
    // on.
    EXPECT_TRUE(out.err.ends_with(line)) << c.name << "\n" << out.err;
    EXPECT_EQ(r.installed_bytes(), kOldCore) << c.name;
    // Equal bytes alone would also be found after the old core was copied over itself; the same
    // inode shows that the file was left alone.
    EXPECT_EQ(inode_of(r.installed()).ino, before.ino) << c.name;
    // A copy that failed must not leave a partial file beside the core.
    EXPECT_EQ(names_in(r.installed().parent_path()), (std::vector<std::string>{"brelk", "brelk-build"}))
        << c.name;
  }
}

TEST(ImproveCommand, NeedsASourceRepositoryAndRunsNothingWithout) {
  ModelServer model(kRefusingModel);
  ImproveRepo r(model.base_url());
  fs::remove_all(r.repo() / ".git");
  auto out = r.run("improve");
  EXPECT_EQ(out.exit_code, 1);
  // The whole of standard error is compared, so no session notice or build output may come before
  // the refusal.
  EXPECT_EQ(out.err, "Error: \"в " + r.repo().string() +
                         " нет .git — улучшению нужен репозиторий исходников\"\n");
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
  // The repository is checked before the session is created, so a refusal leaves no empty session
  // behind.
  EXPECT_EQ(list_session_ids(r.sessions()), std::vector<std::string>{});
  EXPECT_TRUE(model.requests().empty());
}

}  // namespace
}  // namespace brelk
