/*
 * Checks spill names against fixed reference values and saves output through both entry points
 * into temporary directories. Counting directory entries after a save reveals leftover temp files,
 * and changing a saved file by hand reveals a second write. The stream tests require the same name
 * and content as for the joined string, wherever the streams were held.
 */
#include "exec/spill.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Counts every entry directly inside the directory, so a forgotten temp file raises the result
// above 1.
std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Reference names from an independent SipHash-1-3 of length prefix + bytes.
TEST(Spill, NameIsTheHashOfLengthAndBytes) {
  EXPECT_EQ(spill_file_name("abc"), "4aa3e4b34416e6c9.txt");
  EXPECT_EQ(spill_file_name(std::string(5000, 'x')), "f7560aa9636bffdc.txt");
  // Empty output still has a name, since the eight length bytes are hashed even when no content
  // follows.
  EXPECT_EQ(spill_file_name(""), "bd60acb658c79e45.txt");
}

TEST(Spill, WritesOnceAndNeverRewritesAnExistingSpill) {
  TempDir dir;
  // Neither level exists yet, so the save has to create both.
  auto spill_dir = dir.path() / "a" / "b";
  auto path = spill_full_output("abc", spill_dir);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, spill_dir / "4aa3e4b34416e6c9.txt");
  EXPECT_EQ(*read_file(*path), "abc");
  EXPECT_EQ(files_in(spill_dir), 1u);  // no temp file left

  // Whatever lies under the name is left alone.
  ASSERT_TRUE(write_file(*path, "changed by someone"));
  auto again = spill_full_output("abc", spill_dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(*read_file(*path), "changed by someone");
}

TEST(Spill, UnwritableDirectoryGivesNothing) {
  TempDir dir;
  // A regular file in place of the parent makes creating "sub" fail before any output is written.
  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  EXPECT_FALSE(spill_full_output("abc", dir.path() / "file" / "sub"));
  EXPECT_FALSE(spill_streams({"abc", std::nullopt, 3}, {}, dir.path() / "file" / "sub"));
}

TEST(Spill, StreamsFromMemoryAndFilesMakeTheSameSpill) {
  // At 70003 bytes this exceeds the 65536-byte read buffer, so a file holding it takes more than
  // one read, and "end" shows that the last chunk arrived.
  const std::string out = std::string(70000, 'o') + "end";
  const std::string err = "warning\n";
  const std::string raw = out + "\n[stderr]\n" + err;
  // The third flag matters only when stdout is in a file. It chooses between turning that file
  // into the spill and copying it from outside the directory.
  struct Case {
    bool out_in_file, err_in_file, out_file_in_spill_dir;
  } cases[] = {{false, false, false},
               {true, false, true},
               {false, true, false},
               {true, true, true},
               {true, false, false}};
  for (const auto& c : cases) {
    TempDir dir;
    auto spill_dir = dir.path() / "spill";
    ASSERT_TRUE(make_directories(spill_dir));
    RawStream o{out, std::nullopt, out.size()};
    RawStream e{err, std::nullopt, err.size()};
    if (c.out_in_file) {
      o.file = (c.out_file_in_spill_dir ? spill_dir : dir.path()) / "stdout.tmp";
      ASSERT_TRUE(write_file(*o.file, out));
      // With the memory view emptied, correct content can come only from the file.
      o.held = {};
    }
    if (c.err_in_file) {
      e.file = dir.path() / "stderr.tmp";
      ASSERT_TRUE(write_file(*e.file, err));
      e.held = {};
    }
    auto path = spill_streams(o, e, spill_dir);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->filename().string(), spill_file_name(raw));
    EXPECT_EQ(*read_file(*path), raw);
    // One entry means that stdout.tmp was renamed rather than copied when it lay here. The stderr
    // file stays outside this directory and is not counted.
    EXPECT_EQ(files_in(spill_dir), 1u);
  }
}

TEST(Spill, StreamsWithEmptyStderrHaveNoSeparatorAndKeepAnExistingSpill) {
  TempDir dir;
  // A default stream has size 0, which is what leaves the separator out of both the hash and the
  // file.
  auto path = spill_streams({"only out", std::nullopt, 8}, {}, dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string(), spill_file_name("only out"));
  EXPECT_EQ(*read_file(*path), "only out");
  ASSERT_TRUE(write_file(*path, "kept"));
  EXPECT_EQ(spill_streams({"only out", std::nullopt, 8}, {}, dir.path()), path);
  EXPECT_EQ(*read_file(*path), "kept");
}

}  // namespace
}  // namespace brelk
