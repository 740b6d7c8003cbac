#include "platform/confined_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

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
  fs::create_symlink(tmp.path(), root / "dir-out");

  using Kind = ConfinedEntry::Kind;
  struct Case {
    const char* relative;
    Kind kind;
    const char* content;
  } cases[] = {
      {"index.html", Kind::kFile, "index"},
      {"assets/app.js", Kind::kFile, "app"},
      {"assets", Kind::kDirectory, ""},
      {"in-link", Kind::kFile, "app"},
      {"out-link", Kind::kMissing, ""},
      {"dir-out/secret.txt", Kind::kMissing, ""},
      {"../secret.txt", Kind::kMissing, ""},
      {"assets/../../secret.txt", Kind::kMissing, ""},
      {"nothing-here", Kind::kMissing, ""},
  };
  for (const auto& c : cases) {
    auto entry = read_confined_entry(root, c.relative);
    ASSERT_TRUE(entry) << c.relative;
    EXPECT_EQ(entry->kind, c.kind) << c.relative;
    EXPECT_EQ(entry->content, c.content) << c.relative;
  }
  auto with_nul = read_confined_entry(root, std::string("index.html\0x", 12));
  ASSERT_TRUE(with_nul);
  EXPECT_EQ(with_nul->kind, Kind::kMissing);
}

}  // namespace
}  // namespace brelk
