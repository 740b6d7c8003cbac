#include "log/session_index.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/process_info.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

TEST(SessionIndex, ValidIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"123-45", true},
      {"7-0", true},
      {"1765700000-4242", true},
      {"123-45-review", false},
      {"-45", false},
      {"45-", false},
      {"45-x", false},
      {"45", false},
      {"", false},
      {"-", false},
      {"1٣-45", false},  // non-ASCII digit
      {"123 -45", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", true},
      {"67e5504410b1426f9247bb680e5fe0c8", true},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", true},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", true},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8-review", false},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", false},
      {"67e55044_10b1_426f_9247_bb680e5fe0c8", false},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", false},
      {"67e5504410b1426f9247bb680e5fe0c", false},
      {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_session_id(c.id), c.valid) << c.id;
}

TEST(SessionIndex, LogPaths) {
  TempDir dir;
  EXPECT_EQ(session_log_path(dir.path(), "1-2"), dir.path() / "1-2.jsonl");
  EXPECT_EQ(session_log_path(dir.path(), "1-2-review"), std::nullopt);
  EXPECT_EQ(existing_log_path(dir.path(), "1-2"), std::nullopt);
  write_transcript(dir.path() / "1-2-review.jsonl", {meta()});
  EXPECT_EQ(existing_log_path(dir.path(), "1-2-review"), dir.path() / "1-2-review.jsonl");
  ASSERT_TRUE(make_directories(dir.path() / "3-4.jsonl"));
  EXPECT_EQ(existing_log_path(dir.path(), "3-4"), std::nullopt);
}

TEST(SessionIndex, SurfaceLegacyIsLocalInRecordsOnly) {
  TempDir dir;
  auto p = dir.path() / "1-2.jsonl";
  write_transcript(p, {meta("", std::nullopt, "legacy"), user("привет")});
  set_mtime(p, 1700000000, 999999999);
  auto facts = read_session_facts(p, false);
  Session s = build_session_record("1-2", p, facts);
  EXPECT_EQ(s.surface, "local");
  EXPECT_EQ(s.updated_at, 1700000000u);
  EXPECT_EQ(s.title, "привет");
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.turns, std::nullopt);
  EXPECT_EQ(session_surface_from_facts(p), "legacy");
  EXPECT_EQ(session_title_from_facts(p), "привет");
  EXPECT_EQ(session_surface_from_facts(dir.path() / "none.jsonl"), "local");
}

TEST(SessionIndex, DISABLED_RefreshReadsSessionsDirItself) {
  TempDir dir;
  Config config;
  config.sessions_dir = (dir.path() / "transcripts").string();
  config.mail_dir = (dir.path() / "mail").string();
  auto p = dir.path() / "transcripts" / "5-6.jsonl";
  write_transcript(p, {meta()});
  EXPECT_EQ(refresh_session_entry(config, "5-6"), std::nullopt);  // no input
  write_transcript(p, {meta("1-1"), started(current_pid(), 0), user("делай"), answer("готово"),
                       done("limit")});
  auto s = refresh_session_entry(config, "5-6");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->parent, "1-1");
  EXPECT_EQ(s->state, "failed");
  EXPECT_EQ(s->turns, 1u);
  EXPECT_EQ(s->done, "limit");
  EXPECT_EQ(s->done_at, 105u);
  EXPECT_EQ(s->started_at, 100u);
  EXPECT_EQ(refresh_session_entry(config, "7-7"), std::nullopt);
}

}  // namespace
}  // namespace brelk
