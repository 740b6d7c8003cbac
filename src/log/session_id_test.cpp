#include "log/session_id.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

TEST(SessionIdTest, SecondsAndPidModuloHundredThousand) {
  EXPECT_EQ(make_session_id(1700000000, 612), "1700000000-612");
  EXPECT_EQ(make_session_id(0, 4300007), "0-7");
}

TEST(SessionIdTest, SecondsAdvancePastTheCurrentIdAndExistingTranscripts) {
  TempDir dir;
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, ""), "100-7");
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, "100-7"), "101-7");
  std::ofstream(dir.path() / "101-7.jsonl") << "";
  std::ofstream(dir.path() / "102-7.jsonl") << "";
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, "100-7"), "103-7");
  EXPECT_EQ(free_session_id(dir.path(), 100, 8, "100-7"), "100-8");
  EXPECT_EQ(free_session_id(dir.path() / "missing", 100, 7, ""), "100-7");
}

}  // namespace
}  // namespace brelk
