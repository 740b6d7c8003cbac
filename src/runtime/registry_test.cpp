/*
 * Checks how a tool directory is turned into a registry entry: the two help lines, the optional
 * contract in schema.json, and the listing of tool directories. Problems are reported as notices
 * in a stream that the tests let accumulate, so later comparisons include the earlier text.
 */
#include "runtime/registry.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(Registry, HelpLines) {
  using Lines = std::optional<std::pair<std::string, std::string>>;
  // Blank lines are skipped and the kept ones trimmed, including the carriage return; a third line
  // is ignored.
  EXPECT_EQ(help_lines("\n\n  first tool line \r\nsecond\nthird\n"), (Lines{{"first tool line", "second"}}));
  EXPECT_EQ(help_lines("only"), (Lines{{"only", ""}}));
  EXPECT_EQ(help_lines("[stderr]\nusage: x\n"), (Lines{{"[stderr]", "usage: x"}}));
  // U+3000, the ideographic space, counts as blank too.
  EXPECT_EQ(help_lines(" \n\t\r\n\u3000\n"), std::nullopt);
  EXPECT_EQ(help_lines(""), std::nullopt);
}

TEST(Registry, EntryFromHelpReadsStdinCaseSensitively) {
  TempDir tmp;
  std::ostringstream notices;
  auto e = tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "Reads STDIN\n", notices);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->reads_stdin);
  // The search is for lowercase "stdin" anywhere in the text: "mystdinput" contains it, while
  // "STDIN" above does not match.
  e = tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "x\nfrom mystdinput\n", notices);
  EXPECT_TRUE(e->reads_stdin);
  EXPECT_FALSE(e->contract.has_value());
  EXPECT_EQ(notices.str(), "");
  EXPECT_FALSE(tool_entry_from_help(tmp.path(), "t", tmp.path() / "t", "\n \n", notices));
  EXPECT_EQ(notices.str(), "[brelk] тул t: пустой --help\n");
}

TEST(Registry, ContractNotices) {
  TempDir tmp;
  std::ostringstream notices;
  // A missing schema.json is normal and gives no notice.
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  EXPECT_EQ(notices.str(), "");

  // The byte 0xFF never occurs in UTF-8, so the file fails before its JSON matters.
  ASSERT_TRUE(write_file(tmp.path() / "schema.json", "\xff"));
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  ASSERT_TRUE(write_file(tmp.path() / "schema.json", R"({"type":"object"})"));
  EXPECT_FALSE(read_tool_contract(tmp.path(), "t", notices));
  EXPECT_EQ(notices.str(),
            "[brelk] тул t: schema.json не принят: файл не в кодировке UTF-8\n"
            "[brelk] тул t: schema.json не принят: нет ключа x-brelk\n");

  // An empty x-brelk object is enough for a contract, with no arguments.
  ASSERT_TRUE(write_file(tmp.path() / "schema.json", R"({"type":"object","properties":{},"x-brelk":{}})"));
  auto c = read_tool_contract(tmp.path(), "t", notices);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->argv.empty());
}

TEST(Registry, DirectoriesInByteOrder) {
  TempDir tmp;
  for (const char* d : {"b", "a", "C"}) ASSERT_TRUE(make_directories(tmp.path() / d));
  ASSERT_TRUE(write_file(tmp.path() / "plain", "x"));
  fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "Z");
  fs::create_symlink(tmp.path() / "plain", tmp.path() / "y");
  std::vector<fs::path> expected;
  // Uppercase sorts before lowercase by byte value. The link to a directory is listed; the plain
  // file and the link to it are not.
  for (const char* d : {"C", "Z", "a", "b"}) expected.push_back(tmp.path() / d);
  EXPECT_EQ(tool_directories(tmp.path()), expected);
  EXPECT_TRUE(tool_directories(tmp.path() / "missing").empty());
}

}  // namespace
}  // namespace brelk
