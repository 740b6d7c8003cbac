/*
 * Checks child states and final answers against real files in temporary directories. The first
 * group calls child_state directly, with process-id files and started runs made by hand. The
 * second group builds a sessions directory and a mail directory through Fixture and goes through
 * collect_children, registered_children and final_assistant_text. The test's own process stands
 * for a live child and kDeadPid for one that is gone.
 */
#include "log/children.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
using Kind = ChildState::Kind;

// Above the kernel's largest possible process id: never a live process.
constexpr std::uint32_t kDeadPid = (1u << 22) + 1;

// This process lives as long as the test does, and a file written now is no older than its start,
// so the start-time comparison passes too.
std::string live_pid() { return std::to_string(current_pid()); }

TEST(Children, PidFileIsTheBareDecimalNumber) {
  TempDir dir;
  auto mail = dir.path() / "mail";
  ASSERT_TRUE(write_child_pid_file(mail, "1-1", "2-2", 4242));
  auto text = read_file(mail / "1-1" / "children" / "2-2");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "4242");
}

TEST(Children, StateFromPidFileForms) {
  TempDir dir;
  auto mail = dir.path() / "mail";
  struct Case {
    std::optional<std::string> content;
    Kind kind;
  };
  // The forms with a sign or white space must parse. 4294967296 is one above the largest 32-bit
  // value, and "+" has no digit after its sign; both leave no pid, and so a killed child.
  const Case cases[] = {
      {live_pid(), Kind::kRunning},
      {" " + live_pid() + "\n", Kind::kRunning},
      {"+" + live_pid(), Kind::kRunning},
      {std::to_string(kDeadPid), Kind::kKilled},  // the process is gone
      {"-1", Kind::kKilled},
      {"abc", Kind::kKilled},
      {"", Kind::kKilled},
      {"4294967296", Kind::kKilled},
      {"+", Kind::kKilled},
      {live_pid() + "x", Kind::kKilled},
      {std::nullopt, Kind::kKilled},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh id for each case ("7-0", "7-1" and on) keeps one case's file from answering for
    // another, so the case without content really has no file.
    std::string child = "7-" + std::to_string(i++);
    if (c.content) {
      ASSERT_TRUE(make_directories(mail / "1-1" / "children"));
      ASSERT_TRUE(write_file(child_pid_file_path(mail, "1-1", child), *c.content));
    }
    // With neither a status nor a started run given, the process-id file is the only thing that
    // can decide.
    EXPECT_EQ(child_state(mail, "1-1", child, std::nullopt, std::nullopt).kind, c.kind)
        << (c.content ? *c.content : "(none)");
  }
}

TEST(Children, ReusedPidIsNotTheChild) {
  TempDir dir;
  auto mail = dir.path() / "mail";
  ASSERT_TRUE(write_child_pid_file(mail, "1-1", "2-2", current_pid()));
  // Written long before this process started: the id was reused since.
  set_mtime(child_pid_file_path(mail, "1-1", "2-2"), 1000000000);
  EXPECT_EQ(child_state(mail, "1-1", "2-2", std::nullopt, std::nullopt).kind, Kind::kKilled);
  // "3-3" has no process-id file, so the time compared is the one in the started run. 1000000000
  // falls in 2001, far more than the ten seconds of slack before this process began.
  EXPECT_EQ(child_state(mail, "1-1", "3-3", std::nullopt, StartedRun{current_pid(), 1000000000}).kind,
            Kind::kKilled);
}

TEST(Children, StartedRecordAndDoneStatus) {
  TempDir dir;
  auto mail = dir.path() / "mail";
  StartedRun live{current_pid(), unix_now()};
  StartedRun dead{kDeadPid, unix_now()};
  EXPECT_EQ(child_state(mail, "1-1", "2-2", std::nullopt, live).kind, Kind::kRunning);
  // A time of 0 is unknown, so the live process alone makes the child running.
  EXPECT_EQ(child_state(mail, "1-1", "2-2", std::nullopt, StartedRun{current_pid(), 0}).kind,
            Kind::kRunning);
  EXPECT_EQ(child_state(mail, "1-1", "2-2", std::nullopt, dead).kind, Kind::kKilled);
  // A dead started process outweighs a pid file that names a live one.
  ASSERT_TRUE(write_child_pid_file(mail, "1-1", "2-2", current_pid()));
  EXPECT_EQ(child_state(mail, "1-1", "2-2", std::nullopt, dead).kind, Kind::kKilled);

  // The status wins over the process both ways: "ok" with a dead process is finished, and "limit"
  // with a live one is failed and keeps its text.
  EXPECT_EQ(child_state(mail, "1-1", "2-2", "ok", dead), (ChildState{Kind::kFinished, ""}));
  EXPECT_EQ(child_state(mail, "1-1", "2-2", "limit", live), (ChildState{Kind::kFailed, "limit"}));
}

TEST(Children, StateWords) {
  EXPECT_EQ(child_state_word({Kind::kRunning, ""}), "работает");
  EXPECT_EQ(child_state_word({Kind::kFinished, ""}), "готов");
  EXPECT_EQ(child_state_word({Kind::kFailed, "x"}), "неудача");
  EXPECT_EQ(child_state_word({Kind::kKilled, ""}), "убит");
}

}  // namespace
}  // namespace brelk

#include "config/config.h"

namespace brelk {
namespace {

using namespace brelk::testing;
using Kind = ChildState::Kind;

// The constructor only sets the two paths under the temporary directory. log() must build the same
// file name as transcript_path, or the code under test would not find the logs written here.
struct Fixture {
  TempDir dir;
  Config config;
  Fixture() {
    config.sessions_dir = (dir.path() / "sessions").string();
    config.mail_dir = (dir.path() / "mail").string();
  }
  std::filesystem::path log(const std::string& id) const {
    return std::filesystem::path(config.sessions_dir) / (id + ".jsonl");
  }
};

// Each id stands for one way of being found or decided. Ids 2-6, 2-7 and 3-0 must not appear in
// the result.
TEST(CollectChildren, StateTable) {
  Fixture fx;
  const std::filesystem::path mail = fx.config.mail_dir;
  const std::string p = "1-1";
  // The log has neither a started nor a done record, so the process-id file decides.
  ASSERT_TRUE(write_child_pid_file(mail, p, "2-1", current_pid()));
  write_transcript(fx.log("2-1"), {meta(p), user("x")});
  ASSERT_TRUE(write_child_pid_file(mail, p, "2-2", kDeadPid));  // no log at all
  // No process-id file here: the child is found by its `meta` parent and is running by its started
  // record.
  write_transcript(fx.log("2-3"), {meta(p), started(current_pid(), unix_now())});
  // The later "ok" replaces the earlier "error", so the child is finished.
  write_transcript(fx.log("2-4"), {meta(p), done("error"), answer("a"), done("ok")});
  write_transcript(fx.log("2-5"), {meta(p), done("limit")});
  // The trailing space makes this a different parent, since the comparison is exact.
  write_transcript(fx.log("2-6"), {meta(p + " ")});
  // The first `meta` record has an empty parent and ends the search, so the second one is not
  // considered.
  write_transcript(fx.log("2-7"), {meta(""), meta(p)});
  // Both registered and named by its log, this child must still be listed once.
  ASSERT_TRUE(write_child_pid_file(mail, p, "2-8", current_pid()));
  write_transcript(fx.log("2-8"), {meta(p)});
  write_transcript(fx.log("2-9"), {meta(p), started(kDeadPid, unix_now())});
  write_transcript(fx.log("3-0"), {meta("9-9")});
  // The parent is the first meta record among the first three lines.
  write_transcript(fx.log("3-1"), {Rec::System{.ts = 1, .text = "s"}, meta(p)});

  auto children = collect_children(fx.config, p);
  // Comparing vectors checks the order as well as the states. 3-1 has no status and no recorded
  // pid, so it ends as killed.
  std::vector<std::pair<std::string, ChildState>> want = {
      {"2-1", {Kind::kRunning, ""}},  {"2-2", {Kind::kKilled, ""}},      {"2-3", {Kind::kRunning, ""}},
      {"2-4", {Kind::kFinished, ""}}, {"2-5", {Kind::kFailed, "limit"}}, {"2-8", {Kind::kRunning, ""}},
      {"2-9", {Kind::kKilled, ""}},   {"3-1", {Kind::kKilled, ""}},
  };
  EXPECT_EQ(children, want);
  // This parent has no "children" directory and no log names it, which gives an empty list and not
  // a failure.
  EXPECT_TRUE(collect_children(fx.config, "5-5").empty());
  // Those with a process-id file only: no transcript is looked through.
  EXPECT_EQ(registered_children(fx.config, p),
            (std::vector<std::pair<std::string, ChildState>>{{"2-1", {Kind::kRunning, ""}},
                                                             {"2-2", {Kind::kKilled, ""}},
                                                             {"2-8", {Kind::kRunning, ""}}}));
}

TEST(FinalAssistantText, SkipsToolCallsAndBlankTexts) {
  Fixture fx;
  write_transcript(fx.log("1-1"),
                   {meta(), user("q"), answer("  первый ответ\n"), answer("   "), answer(std::nullopt),
                    answer("с вызовом", 104, {Call{"c", "run", "{}"}})});
  // Read from the end, the answer with a tool call, the one without text and the blank one are
  // passed over. The first answer comes back with its spaces and line feed.
  EXPECT_EQ(final_assistant_text(fx.config.sessions_dir, "1-1", std::cerr), "  первый ответ\n");
  write_transcript(fx.log("1-2"), {meta(), user("q")});
  EXPECT_EQ(final_assistant_text(fx.config.sessions_dir, "1-2", std::cerr), std::nullopt);
  // No log exists for "1-3"; the result is the same as for "1-2", a log without an answer.
  EXPECT_EQ(final_assistant_text(fx.config.sessions_dir, "1-3", std::cerr), std::nullopt);
}

}  // namespace
}  // namespace brelk
