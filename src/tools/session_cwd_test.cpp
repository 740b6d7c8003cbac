/*
 * Covers the path arithmetic first, then the stored directory as a round trip through real files.
 * The storage tests use a transcript path that is never created: only its name matters, since
 * "s1.jsonl" leads to the output directory "s1.out". Fallback cases are compared with the test
 * process's own current directory.
 */
#include "tools/session_cwd.h"

#include <gtest/gtest.h>

#include "platform/dir.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(SessionCwd, NormalizesLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"../x", "../x"},
      {"a/..", "."},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"../../x", "../../x"},
      {"a/../../b", "../b"},
      {"a/b/", "a/b"},
      {"//a//b", "/a/b"},
  };
  // Paths compare component by component, so a leftover trailing slash in "a/b/" would count as a
  // difference.
  for (const Case& c : cases) EXPECT_EQ(normalize_lexically(c.in), fs::path(c.out)) << c.in;
}

TEST(SessionCwd, ResolvesAgainstTheBase) {
  EXPECT_EQ(resolve_in_session_cwd("sub/../x", "/base"), fs::path("/base/x"));
  EXPECT_EQ(resolve_in_session_cwd("/abs/./y", "/base"), fs::path("/abs/y"));
  // ".." folds the only name of the base, leaving the root.
  EXPECT_EQ(resolve_in_session_cwd("..", "/base"), fs::path("/"));
  // Empty text means the base itself; the trailing slash produced by the join is removed.
  EXPECT_EQ(resolve_in_session_cwd("", "/base"), fs::path("/base"));
}

TEST(SessionCwd, StoresOnlyExistingAbsoluteDirectories) {
  TempDir tmp;
  const fs::path transcript = tmp.path() / "sessions" / "s1.jsonl";
  ASSERT_TRUE(make_directories(tmp.path() / "work" / "sub"));
  ASSERT_TRUE(write_file(tmp.path() / "work" / "file", "x"));

  // Nothing stored yet: the process's own directory.
  EXPECT_EQ(session_cwd(transcript), *current_directory());

  store_session_cwd(transcript, "work/sub", tmp.path());
  EXPECT_EQ(session_cwd(transcript), tmp.path() / "work" / "sub");
  // The file holds the resolved absolute path and a final newline, not the relative text that was
  // passed in.
  EXPECT_EQ(*read_file(tmp.path() / "sessions" / "s1.out" / "cwd"),
            (tmp.path() / "work" / "sub").string() + "\n");

  // A file, a missing directory and a relative base change nothing.
  store_session_cwd(transcript, "work/file", tmp.path());
  store_session_cwd(transcript, "work/missing", tmp.path());
  // "relative/base/work" is not absolute, so it is refused before the disk is consulted.
  store_session_cwd(transcript, "work", "relative/base");
  EXPECT_EQ(session_cwd(transcript), tmp.path() / "work" / "sub");

  // Works like "cd ..": the parent of the base is stored in place of the earlier value.
  store_session_cwd(transcript, "..", tmp.path() / "work" / "sub");
  EXPECT_EQ(session_cwd(transcript), tmp.path() / "work");
}

TEST(SessionCwd, StaleOrBlankFileFallsBack) {
  TempDir tmp;
  const fs::path transcript = tmp.path() / "s2.jsonl";
  ASSERT_TRUE(make_directories(tmp.path() / "s2.out"));
  ASSERT_TRUE(make_directories(tmp.path() / "d"));
  const fs::path file = tmp.path() / "s2.out" / "cwd";

  // Written by hand with surrounding blanks and "\r\n" to show that reading tolerates them.
  ASSERT_TRUE(write_file(file, "  " + (tmp.path() / "d").string() + " \r\n"));
  EXPECT_EQ(session_cwd(transcript), tmp.path() / "d");
  // A well-formed path whose directory does not exist is ignored.
  ASSERT_TRUE(write_file(file, (tmp.path() / "gone").string() + "\n"));
  EXPECT_EQ(session_cwd(transcript), *current_directory());
  // White space alone trims to nothing and counts as no stored value.
  ASSERT_TRUE(write_file(file, " \n"));
  EXPECT_EQ(session_cwd(transcript), *current_directory());
}

}  // namespace
}  // namespace brelk
