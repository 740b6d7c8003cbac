/*
 * Exercises the session index against real transcript files in temporary directories. Fixture
 * helpers compose each transcript from events and set its modification time, and the tests then
 * compare the records built from it. The first group covers path lookup, single records and
 * refreshes; the second runs whole directory scans, including merging with a stored table and the
 * states of child sessions. Where a child must look alive, the test process's own pid is used.
 */
#include "log/session_index.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "log/children.h"
#include "platform/process_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

TEST(SessionIndex, LogPaths) {
  TempDir dir;
  EXPECT_EQ(session_log_path(dir.path(), "1-2"), dir.path() / "1-2.jsonl");
  // The two lookups differ on a "-review" id: session_log_path applies the API's form and gives
  // nothing, while existing_log_path below accepts any plain name once the file exists.
  EXPECT_EQ(session_log_path(dir.path(), "1-2-review"), std::nullopt);
  EXPECT_EQ(existing_log_path(dir.path(), "1-2"), std::nullopt);
  write_transcript(dir.path() / "1-2-review.jsonl", {meta()});
  EXPECT_EQ(existing_log_path(dir.path(), "1-2-review"), dir.path() / "1-2-review.jsonl");
  // A directory with a transcript's name must not count as a transcript.
  ASSERT_TRUE(make_directories(dir.path() / "3-4.jsonl"));
  EXPECT_EQ(existing_log_path(dir.path(), "3-4"), std::nullopt);
  // A name that leaves the directory reaches no file, even one that is there.
  ASSERT_TRUE(make_directories(dir.path() / "inner"));
  // The file is really there, one level above the directory searched, so only the id check can
  // produce the empty result.
  write_transcript(dir.path() / "x.jsonl", {meta()});
  EXPECT_EQ(existing_log_path(dir.path() / "inner", "../x"), std::nullopt);
}

TEST(SessionIndex, SurfaceLegacyIsLocalInRecordsOnly) {
  TempDir dir;
  auto p = dir.path() / "1-2.jsonl";
  write_transcript(p, {meta("", std::nullopt, "legacy"), user("привет")});
  // The largest possible fraction of a second shows that updated_at is cut down, not rounded up to
  // 1700000001.
  set_mtime(p, 1700000000, 999999999);
  auto facts = read_session_facts(p, false);
  Session s = build_session_record("1-2", p, facts);
  EXPECT_EQ(s.surface, "local");
  EXPECT_EQ(s.updated_at, 1700000000u);
  EXPECT_EQ(s.title, "привет");
  EXPECT_EQ(s.state, SessionState::kIdle);
  // These are quick facts, which carry no turn count here.
  EXPECT_EQ(s.turns, std::nullopt);
  // The raw surface comes back from the facts; only the record above turned it into "local".
  EXPECT_EQ(session_surface_from_facts(p), "legacy");
  EXPECT_EQ(session_title_from_facts(p), "привет");
  // A missing transcript gives facts without a surface, and the default fills in.
  EXPECT_EQ(session_surface_from_facts(dir.path() / "none.jsonl"), "local");
}

TEST(SessionIndex, RefreshReadsSessionsDirItself) {
  TempDir dir;
  Config config;
  config.sessions_dir = (dir.path() / "transcripts").string();
  config.mail_dir = (dir.path() / "mail").string();
  auto p = dir.path() / "transcripts" / "5-6.jsonl";
  write_transcript(p, {meta()});
  EXPECT_EQ(refresh_session_entry(config, "5-6"), std::nullopt);  // no input
  // The recorded process is this test and so still alive, yet the state expected below is failed:
  // the last status "limit" takes precedence over a running pid.
  write_transcript(
      p, {meta("1-1"), started(current_pid(), 0), user("делай"), answer("готово"), done("limit")});
  auto s = refresh_session_entry(config, "5-6");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent, "1-1");
  EXPECT_EQ(s->state, SessionState::kFailed);
  EXPECT_EQ(s->turns, 1u);
  EXPECT_EQ(s->done, "limit");
  EXPECT_EQ(s->done_at, 105u);
  EXPECT_EQ(s->started_at, 100u);
  // No transcript was ever written for this id, so there is nothing to rebuild.
  EXPECT_EQ(refresh_session_entry(config, "7-7"), std::nullopt);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

using namespace brelk::testing;

// Points a Config at two subdirectories of a fresh temporary directory. The constructor only sets
// the paths and creates neither directory, which MissingDirectoryPrunesEverything relies on.
struct IndexFixture {
  TempDir dir;
  Config config;
  IndexFixture() {
    config.sessions_dir = (dir.path() / "transcripts").string();
    config.mail_dir = (dir.path() / "mail").string();
  }
  std::filesystem::path log(const std::string& id) const {
    return std::filesystem::path(config.sessions_dir) / (id + ".jsonl");
  }
};

std::vector<std::string> ids_of(const std::vector<Session>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

TEST(ScanSessionsDir, AddsPrunesAndOrders) {
  IndexFixture fx;
  write_transcript(fx.log("10-1"), {meta("", std::nullopt, "legacy"), user("первая")});
  set_mtime(fx.log("10-1"), 1700000100);
  write_transcript(fx.log("10-2"), {meta("", std::nullopt, "web"), user("вторая")});
  // The same time as "10-1", so these two are ordered by id alone, the higher first.
  set_mtime(fx.log("10-2"), 1700000100);
  write_transcript(fx.log("10-3"), {meta(), user("старая")});
  set_mtime(fx.log("10-3"), -5);               // before 1970: no updated_at
  write_transcript(fx.log("10-4"), {meta()});  // no input
  // Has user input and a plain name, so only the API's id form keeps it out of the result.
  write_transcript(fx.log("10-4-review"), {meta(), user("ревью")});
  write_transcript(fx.log("10-5"), {meta(), user("новая")});
  set_mtime(fx.log("10-5"), 1700000200);

  std::map<std::string, Session> table;
  // The stored values differ from the transcript's on purpose. After the scan the title must
  // survive, the surface must become "web", and the turns, outcome and both times must be cleared,
  // because a session without a parent gets quick facts only.
  table["10-2"] = Session{.id = "10-2",
                          .surface = "tui",
                          .title = "Сохранённый",
                          .turns = 9,
                          .done = "ok",
                          .started_at = 1,
                          .done_at = 2};
  // Its transcript exists but holds no user input, so the entry is pruned just like the one whose
  // file is gone.
  table["10-4"] = Session{.id = "10-4", .surface = "web"};
  table["10-9"] = Session{.id = "10-9", .surface = "web"};  // transcript gone

  auto sessions = scan_sessions_dir(fx.config, table);
  // Times decide first: 1700000200, then the tied pair at 1700000100, and last "10-3", whose
  // missing time counts as 0.
  EXPECT_EQ(ids_of(sessions), (std::vector<std::string>{"10-5", "10-2", "10-1", "10-3"}));
  ASSERT_EQ(sessions.size(), 4u);
  const Session& stored = sessions[1];
  EXPECT_EQ(stored.title, "Сохранённый");
  EXPECT_EQ(stored.surface, "web");
  EXPECT_EQ(stored.turns, std::nullopt);
  EXPECT_EQ(stored.done, std::nullopt);
  EXPECT_EQ(stored.started_at, std::nullopt);
  EXPECT_EQ(stored.done_at, std::nullopt);
  EXPECT_EQ(stored.updated_at, 1700000100u);
  EXPECT_EQ(sessions[2].surface, "local");
  EXPECT_EQ(sessions[2].title, "первая");
  EXPECT_EQ(sessions[3].updated_at, std::nullopt);
}

// The five children cover each way to a state: a last status of "ok" or "error", a live process
// named in the transcript, a live process named in a pid file, and no sign of a process at all.
TEST(ScanSessionsDir, ChildSessionStates) {
  IndexFixture fx;
  const std::string p = "1-1";
  write_transcript(fx.log("2-1"), {meta(p), user("x"), answer("a"), done("ok")});
  write_transcript(fx.log("2-2"), {meta(p), user("x"), done("error")});
  write_transcript(fx.log("2-3"), {meta(p), started(current_pid(), 0), user("x")});
  write_transcript(fx.log("2-4"), {meta(p), user("x")});
  // This transcript has no start event, so the pid file in the mail directory is the only evidence
  // that the child runs.
  ASSERT_TRUE(write_child_pid_file(fx.config.mail_dir, p, "2-4", current_pid()));
  write_transcript(fx.log("2-5"), {meta(p), user("x")});
  // Equal times leave the order to the ids, descending, which is why "2-1" is expected at the back
  // below.
  for (const char* id : {"2-1", "2-2", "2-3", "2-4", "2-5"}) set_mtime(fx.log(id), 1700000000);

  std::map<std::string, std::string> states;
  for (const auto& s : scan_sessions_dir(fx.config, {})) states[s.id] = session_state_name(s.state);
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"2-1", "idle"},
                                                        {"2-2", "failed"},
                                                        {"2-3", "running"},
                                                        {"2-4", "running"},
                                                        {"2-5", "interrupted"}}));
  auto sessions = scan_sessions_dir(fx.config, {});
  ASSERT_EQ(sessions.back().id, "2-1");
  // The turn count is present here, unlike in the previous test, because a session with a parent
  // is read in detail.
  EXPECT_EQ(sessions.back().turns, 1u);
  EXPECT_EQ(sessions.back().done, "ok");
  EXPECT_EQ(sessions.back().parent, p);
}

TEST(ScanSessionsDir, MissingDirectoryPrunesEverything) {
  IndexFixture fx;
  std::map<std::string, Session> table{{"1-1", Session{.id = "1-1", .surface = "web"}}};
  // With no directory there is no file for the stored entry, so the second pass copies nothing.
  EXPECT_TRUE(scan_sessions_dir(fx.config, table).empty());
}

}  // namespace
}  // namespace brelk
