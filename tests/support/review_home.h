// Test helper for reviews: a configuration with its own sessions, tools and
// tickets directories, an API key in the .env beside it, a fixture session,
// and the audit tool (the real one or a shell stand-in).
#ifndef BRELK_TESTS_SUPPORT_REVIEW_HOME_H_
#define BRELK_TESTS_SUPPORT_REVIEW_HOME_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log_read.h"
#include "tests/support/command_home.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {

class ReviewHome : public CommandHome {
 public:
  explicit ReviewHome(std::string base_url = "http://127.0.0.1:9/v1") : base_url_(std::move(base_url)) {
    write_config();
    EXPECT_TRUE(write_file(dotenv(), "BRELK_TEST_KEY=test-key\n").ok());
    EXPECT_TRUE(make_directories(sessions()).ok());
    EXPECT_TRUE(make_directories(tools()).ok());
    EXPECT_TRUE(make_directories(tickets()).ok());
  }

  std::filesystem::path sessions() const { return dir() / "sessions"; }
  std::filesystem::path tools() const { return dir() / "tools"; }
  std::filesystem::path tickets() const { return dir() / "tickets"; }
  std::filesystem::path transcript(const std::string& id) const { return sessions() / (id + ".jsonl"); }

  // Rewrites config.toml with `extra` lines after the directories.
  void write_config(const std::string& extra = "") const {
    const std::string text = fmt::format(
        "base_url = \"{}\"\nmodel = \"test-model\"\nkey_env = \"BRELK_TEST_KEY\"\n"
        "sessions_dir = \"{}\"\ntools_dir = \"{}\"\ntickets_dir = \"{}\"\n{}",
        base_url_, sessions().string(), tools().string(), tickets().string(), extra);
    EXPECT_TRUE(write_file(file(), text).ok());
  }

  // A finished session with `turns` assistant records, the last one a plain
  // answer and the others tool calls with their results.
  std::vector<Rec> write_session(const std::string& id, unsigned turns) const {
    std::vector<Rec> records = {meta(), user("почини сборку")};
    for (unsigned i = 1; i < turns; ++i) {
      const std::string call = fmt::format("c{}", i);
      records.push_back(answer(std::nullopt, 103, {Call{call, "run", R"({"command":"ls"})"}}));
      records.push_back(Rec::ToolResult{.ts = 104,
                                        .call_id = call,
                                        .tool = "run",
                                        .argv = {"sh", "-c", "ls"},
                                        .exit = 0,
                                        .bytes = 3,
                                        .body = Body{"a\nb"}});
    }
    if (turns > 0) records.push_back(answer("готово"));
    records.push_back(done("ok"));
    std::string text;
    for (const Rec& r : records) {
      serialize_rec(r, text);
      text += '\n';
    }
    EXPECT_TRUE(write_file(transcript(id), text).ok());
    return records;
  }

  // The real audit tool of the build tree, linked in as a tool directory.
  void install_real_audit() const {
    std::filesystem::create_directory_symlink(std::string(BRELK_BINARY_DIR) + "/tools/audit",
                                              tools() / "audit");
  }

  // A shell stand-in: answers --help, otherwise runs `body`.
  void install_audit_script(const std::string& body) const {
    const auto tool_dir = tools() / "audit";
    EXPECT_TRUE(make_directories(tool_dir).ok());
    const std::string script =
        "#!/bin/sh\nif [ \"$1\" = --help ]; then\n"
        "  echo 'audit: разбор сессии'\n  echo 'audit PATH'\n  exit 0\nfi\n" +
        body + "\n";
    EXPECT_TRUE(write_file(tool_dir / "audit", script).ok());
    std::filesystem::permissions(tool_dir / "audit", std::filesystem::perms::owner_all);
  }

  std::vector<Rec> records(const std::string& id) const {
    std::ostringstream notices;
    auto r = read_log_lines(transcript(id), notices);
    EXPECT_TRUE(r.ok());
    return r ? *r : std::vector<Rec>{};
  }

  ChildResult review(const std::string& id) const { return run("review", {"--session", id}); }

 private:
  std::string base_url_;
};

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_REVIEW_HOME_H_
