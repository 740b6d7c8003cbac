/*
 * Pins down the id format, the search for a free id, and the two levels of id checking. The search
 * runs against a temporary directory whose files stand for earlier sessions; the other tests need
 * no files. Some ids, such as one ending in "-review", pass the plain-name check and yet fail the
 * API's form, and both sides of that are covered.
 */
#include "log/session_id.h"

#include <fstream>
#include <string>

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
  // An empty `current` equals no generated id, so the first candidate stands.
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, ""), "100-7");
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, "100-7"), "101-7");
  std::ofstream(dir.path() / "101-7.jsonl") << "";
  std::ofstream(dir.path() / "102-7.jsonl") << "";
  // Second 100 is the current id, and 101 and 102 have transcripts, so the search stops at 103.
  EXPECT_EQ(free_session_id(dir.path(), 100, 7, "100-7"), "103-7");
  // Another pid makes another name, so neither the current id nor the files get in the way and the
  // seconds stay put.
  EXPECT_EQ(free_session_id(dir.path(), 100, 8, "100-7"), "100-8");
  EXPECT_EQ(free_session_id(dir.path() / "missing", 100, 7, ""), "100-7");
}

TEST(CheckSessionId, PlainNamesPassAndEverythingThatCouldLeaveTheDirectoryIsRefused) {
  // Only the exact names "." and ".." are refused; "..." and "a.b" are ordinary file names.
  for (std::string id : {"1797330066-22302", "b5d0c7e2-2f1e-4c1a-9a53-8a7e1f0c2d11", "8-1-review", "...",
                         "a.b", "сессия", "x y"}) {
    EXPECT_TRUE(check_session_id(id)) << id;
  }
  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
  // "a", which is a plain name. U+0085 is the byte pair C2 85 in UTF-8, so it exercises the
  // two-byte control check.
  for (std::string id :
       {std::string(), std::string("."), std::string(".."), std::string("../x"), std::string("/tmp/x"),
        std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\nb"),
        std::string("a\x1b[31m"), std::string("a\x7f"), std::string("a\u0085b")}) {
    auto checked = check_session_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().kind(), ErrorKind::kInvalidInput);
    EXPECT_TRUE(
        checked.error().message().starts_with("недопустимый id сессии " + debug_quoted(id) + ": "))
        << checked.error().message();
  }
}

TEST(IsValidSessionId, TheApiTakesUuidsAndTheCommandLineFormOnly) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The near misses each break one condition: 31 hex digits instead of 32, a "g" in the last
  // place, underscores where hyphens belong, a brace left open, or a prefix without "urn:".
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

}  // namespace
}  // namespace brelk
