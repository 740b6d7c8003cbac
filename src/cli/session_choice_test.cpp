/*
 * Pins the id format and the order in which a session is chosen: explicit name, new id, newest
 * transcript, fallback id. Temporary directories stand for sessions_dir, and ids made from the
 * clock and pid are matched only by pattern.
 */
#include "cli/session_choice.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(SessionChoice, IdFormKeepsPidModulo) {
  // The pid is reduced modulo 100000 without padding: 4300007 leaves 7, and 100000 leaves 0.
  EXPECT_EQ(make_cli_session_id(1700000000, 612), "1700000000-612");
  EXPECT_EQ(make_cli_session_id(5, 100000), "5-0");
  EXPECT_EQ(make_cli_session_id(5, 4300007), "5-7");
  EXPECT_TRUE(std::regex_match(new_cli_session_id(), std::regex("[0-9]+-[0-9]+")));
}

TEST(SessionChoice, OptionsComeFirst) {
  TempDir dir;
  EXPECT_EQ(resolve_session_id(dir.path(), {{"session", "abc"}, {"new", "1"}}), "abc");
  // A directory that does not exist leads to a new id, not to an error.
  EXPECT_TRUE(
      std::regex_match(resolve_session_id(dir.path() / "missing", {}), std::regex("[0-9]+-[0-9]+")));
}

TEST(SessionChoice, NewestTranscriptWins) {
  TempDir dir;
  // Back-dates the file so that the order by time does not depend on how fast the test runs.
  auto touch = [&](const std::string& name, int age_seconds) {
    auto p = dir.path() / name;
    ASSERT_TRUE(write_file(p, "{}\n"));
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() -
                                            std::chrono::seconds(age_seconds));
  };
  touch("100-1.jsonl", 50);
  touch("200-2.jsonl", 20);
  // These three are newer than the real transcripts, so the expected id comes out only if names
  // are filtered before times are compared.
  touch("200-2.jsonl.lock", 0);
  touch(".jsonl", 0);
  touch("300-3.json", 0);
  EXPECT_EQ(resolve_session_id(dir.path(), {}), "200-2");
  // --new never reuses an existing transcript.
  EXPECT_NE(resolve_session_id(dir.path(), {{"new", "1"}}), "200-2");
}

TEST(SessionChoice, OnlyNonTranscriptsMeansNewId) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "a.json", ""));
  ASSERT_TRUE(write_file(dir.path() / ".jsonl", ""));
  EXPECT_TRUE(std::regex_match(resolve_session_id(dir.path(), {}), std::regex("[0-9]+-[0-9]+")));
}

}  // namespace
}  // namespace brelk
