// `brelk improve` through the real program: a fixture source repository
// (a git repository with a tiny CMake project and its tools directory), a
// logging stand-in for the build tool, the scripted model server, and an
// installed core on PATH that the command may replace.
#include "cli/improve_command.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "cli/build_tool_standin.h"
#include "cli/improve_prompt.h"
#include "log/log_read.h"
#include "runtime/tickets.h"
#include "tests/support/model_server.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::ModelServer;
using testing::StandinRepo;

const std::string kOldCore = "#!/bin/sh\necho old core\n";
const std::string kNewCore = "#!/bin/sh\necho new core\n";

// Every request of this server is refused, so a run against it fails.
constexpr const char* kRefusingModel =
    R"([{"kind": "status", "status": 400, "body": "bad request"}])";

struct ImproveRepo : StandinRepo {
  explicit ImproveRepo(const std::string& model_base_url) {
    put(repo() / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.25)\nproject(fixture LANGUAGES CXX)\n"
        "add_subdirectory(tools/hello)\n");
    add_tool("hello");
    auto init = testing::run_child({"git", "init", "-q", repo().string()}, options);
    EXPECT_EQ(init.exit_code, 0) << init.err;
    put(config(), "tools_dir = \"" + tools().string() + "\"\n" +
                      "sessions_dir = \"" + sessions().string() + "\"\n" +
                      "tickets_dir = \"" + tickets().string() + "\"\n" +
                      "base_url = \"" + model_base_url + "\"\n" + "model = \"test-model\"\n");
    options.env["BRELK_API_KEY"] = "test-key";
    put(installed(), kOldCore, 0755);
    put(built(), kNewCore, 0755);
  }

  fs::path instance() const { return repo().parent_path() / "instance"; }
  fs::path sessions() const { return instance() / "sessions"; }
  fs::path tickets() const { return instance() / "tickets"; }
  fs::path installed() const { return repo().parent_path() / "bin" / "brelk"; }
  fs::path built() const { return target() / "debug" / "brelk"; }

  std::string build_call() const { return repo().string() + "|build"; }
  std::string metadata_call() const {
    return repo().string() + "|metadata|--format-version|1|--no-deps";
  }

  std::string installed_bytes() const { return read_file(installed()).value(); }

  // The one transcript the command made.
  std::vector<Rec> transcript() const {
    auto ids = list_session_ids(sessions());
    EXPECT_EQ(ids.size(), 1u);
    if (ids.size() != 1) return {};
    return read_log_lines(sessions() / (ids[0] + ".jsonl")).value();
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ImproveCommand, TheSessionStartsWithTheFilledInstructionFromImprove) {
  ModelServer model(kRefusingModel);
  ImproveRepo r(model.base_url());
  StandinRepo::put(r.tickets() / "a.md", "status: open\nkind: bug\ntarget: core\nhits: 2\n");
  StandinRepo::put(r.tickets() / "b.md", "status: done\n");
  const std::string date_before = utc_date_text(unix_now());
  auto out = r.run("improve", {"--session", "ignored", "--new"});
  const std::string date_after = utc_date_text(unix_now());

  auto records = r.transcript();
  ASSERT_GE(records.size(), 2u);
  ASSERT_NE(records[0].get_if<Rec::Meta>(), nullptr);
  EXPECT_EQ(records[0].get_if<Rec::Meta>()->parent, "");
  const auto* user = records[1].get_if<Rec::User>();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->source, "improve");
  EXPECT_TRUE(user->parts.empty());
  const std::string block = "=== a ===\nstatus: open | kind: bug | target: core | hits: 2\n";
  auto expected = [&](const std::string& date) {
    return fill_improve_prompt({.repo = r.repo(),
                                .tickets = block,
                                .tickets_dir = r.tickets(),
                                .instance = r.instance(),
                                .date = date});
  };
  EXPECT_TRUE(user->text == expected(date_before) || user->text == expected(date_after));
  EXPECT_TRUE(contains(user->text, "в репозитории харнесса " + r.repo().string() + ":"));

  // A new id, never --session's; the notice names it with the provider.
  const std::string id = list_session_ids(r.sessions()).at(0);
  EXPECT_NE(id, "ignored");
  EXPECT_TRUE(out.err.starts_with("[brelk] улучшение " + id + " → " + model.base_url() +
                                  " (test-model)\n"))
      << out.err;
}

TEST(ImproveCommand, ARunThatDidNotEndOkIsRebuiltButNotInstalled) {
  ModelServer model(kRefusingModel);
  ImproveRepo r(model.base_url());
  auto out = r.run("improve");
  EXPECT_EQ(out.exit_code, 1);
  // Rebuilt in the repository with the default profile; no checks, since
  // nothing may be installed.
  EXPECT_EQ(r.calls(), (std::vector<std::string>{r.build_call(), r.metadata_call()}));
  EXPECT_TRUE(contains(out.err, "[brelk] прогон не закончился успешно — " +
                                    r.installed().string() + " не заменён\n"))
      << out.err;
  EXPECT_FALSE(contains(out.err, "бинарник обновлён"));
  EXPECT_EQ(r.installed_bytes(), kOldCore);
}

TEST(ImproveCommand, RebuildOutcomesThatComeBeforeTheInstallDecision) {
  struct Case {
    std::string name;
    std::string fail;           // the stand-in verb that fails
    bool installed_on_path;     // bin/brelk present
    bool built_core_on_path;    // the target's debug directory first in PATH
    std::string line;           // the rebuild line on stderr, empty for none
    std::size_t calls;
  };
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
      r.options.env["PATH"] = r.built().parent_path().string() + ":" + r.options.env["PATH"];
    }
    auto out = r.run("improve");
    EXPECT_EQ(out.exit_code, 1) << c.name;
    EXPECT_EQ(r.calls().size(), c.calls) << c.name;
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

TEST(ImproveCommand, NeedsASourceRepositoryAndRunsNothingWithout) {
  ModelServer model(kRefusingModel);
  ImproveRepo r(model.base_url());
  fs::remove_all(r.repo() / ".git");
  auto out = r.run("improve");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err, "Error: \"в " + r.repo().string() +
                         " нет .git — улучшению нужен репозиторий исходников\"\n");
  EXPECT_EQ(r.calls(), std::vector<std::string>{});
  EXPECT_EQ(list_session_ids(r.sessions()), std::vector<std::string>{});
  EXPECT_TRUE(model.requests().empty());
}

}  // namespace
}  // namespace brelk
