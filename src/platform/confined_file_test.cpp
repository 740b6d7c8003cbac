/*
 * Builds small trees with links, a FIFO and files beside the root, then checks which paths the
 * confined readers hand out. Tables pair a path with its expected outcome, and the files outside
 * exist and are readable, so a refusal comes from the containment check and not from a failed
 * open.
 */
#include "platform/confined_file.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is in the file before a
// test reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(ConfinedFile, OnlyWhatResolvesInsideTheRootIsRead) {
  TempDir tmp;
  const fs::path root = tmp.path() / "web";
  fs::create_directories(root / "assets");
  write(root / "index.html", "index");
  write(root / "assets" / "app.js", "app");
  write(tmp.path() / "secret.txt", "secret");
  fs::create_symlink(tmp.path() / "secret.txt", root / "out-link");
  fs::create_symlink(root / "assets" / "app.js", root / "in-link");
  // Points at the parent of the root, so "dir-out/secret.txt" leaves the tree through a link in
  // the middle of the path.
  fs::create_symlink(tmp.path(), root / "dir-out");

  using Kind = ConfinedEntry::Kind;
  struct Case {
    const char* relative;
    Kind kind;
    const char* content;
  } cases[] = {
      {"index.html", Kind::kFile, "index"},  {"assets/app.js", Kind::kFile, "app"},
      {"assets", Kind::kDirectory, ""},      {"in-link", Kind::kFile, "app"},
      {"out-link", Kind::kMissing, ""},      {"dir-out/secret.txt", Kind::kMissing, ""},
      {"../secret.txt", Kind::kMissing, ""}, {"assets/../../secret.txt", Kind::kMissing, ""},
      {"nothing-here", Kind::kMissing, ""},
  };
  for (const auto& c : cases) {
    auto entry = read_confined_entry(root, c.relative);
    ASSERT_TRUE(entry) << c.relative;
    EXPECT_EQ(entry->kind, c.kind) << c.relative;
    EXPECT_EQ(entry->content, c.content) << c.relative;
  }
  // The length 12 keeps the zero byte and the x after the 10 characters of "index.html". Cut at
  // the zero byte, the name would open an existing file.
  auto with_nul = read_confined_entry(root, std::string("index.html\0x", 12));
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(with_nul->kind, Kind::kMissing);
}

TEST(ConfinedFile, PathWithinComparesWholeComponents) {
  EXPECT_TRUE(path_within("/s/a.out", "/s/a.out"));
  EXPECT_TRUE(path_within("/s/a.out", "/s/a.out/x/y.png"));
  // As plain text the root is a prefix of this path, yet it ends in the middle of a component.
  EXPECT_FALSE(path_within("/s/a.out", "/s/a.outside/y.png"));
  EXPECT_FALSE(path_within("/s/a.out", "/s"));
}

TEST(ConfinedFile, OpenFileWithinChecksWhatTheDescriptorNames) {
  TempDir tmp;
  const fs::path root = tmp.path() / "s.out";
  fs::create_directories(root / "sub");
  write(root / "a.txt", "abc");
  write(tmp.path() / "secret.txt", "secret");
  fs::create_symlink(tmp.path() / "secret.txt", root / "out-link");
  // Nobody writes to this pipe, so a blocking open would hang the test instead of yielding
  // kNotFile.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  using Outcome = FileWithin::Outcome;
  struct Case {
    fs::path path;
    Outcome outcome;
  } cases[] = {
      {root / "a.txt", Outcome::kOpened},
      {root / "out-link", Outcome::kOutside},
      {tmp.path() / "secret.txt", Outcome::kOutside},
      {root / "sub", Outcome::kNotFile},
      {root / "pipe", Outcome::kNotFile},
      {root / "missing", Outcome::kMissing},
  };
  for (const auto& c : cases) {
    // The first root matches none of the paths, which shows that lying inside one of several roots
    // is enough.
    FileWithin f = open_file_within(c.path, {tmp.path() / "other", root});
    EXPECT_EQ(f.outcome, c.outcome) << c.path;
    EXPECT_EQ(f.reader.has_value(), c.outcome == Outcome::kOpened) << c.path;
  }
  FileWithin f = open_file_within(root / "a.txt", {root});
  ASSERT_TRUE(f.reader);
  EXPECT_EQ(f.size, 3u);
  char buf[8];
  // The reader starts at the beginning of the file and returns the 3 bytes there are, though 8
  // were asked for.
  auto n = f.reader->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
}

}  // namespace
}  // namespace brelk
