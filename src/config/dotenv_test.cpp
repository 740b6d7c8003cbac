/*
 * Checks reading and rewriting of a .env file on real files, each test in its own temporary
 * directory. kFixture gathers the awkward line forms; the reading test looks names up in it, and
 * the rewriting test restores it before each case and compares the whole file afterwards. Other
 * tests cover refused input, file modes, parallel writers and leftovers of an interrupted write.
 * Two of them list the directory, so a change in what set_dotenv_key leaves behind shows up there.
 */
#include "config/dotenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// Lines end in "\r\n" except the last, which has no ending, so both endings are covered. E and G
// appear twice, E with an empty first value, to show which line wins.
const char kFixture[] =
    "# keys\r\n"
    "export A = \"quoted\"\r\n"
    "B='single'\r\n"
    "C=\"'both'\"\r\n"
    "D='\"dq\"'\r\n"
    "E=\r\n"
    "E=later\r\n"
    "#F=commented\r\n"
    "F = spaced # not a comment\r\n"
    "  G=v1  \r\n"
    "G=v2\r\n"
    "noequals\r\n"
    "  \r\n"
    "H=last";

// The mask drops the file type bits. A failed stat gives 0, which no test expects, so a missing
// file shows up as a wrong mode.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(ReadDotenv, FindsTheFirstNonEmptyValueWithoutQuotes) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  ASSERT_TRUE(write_file(file, kFixture));
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // Double quotes are stripped before single ones: C loses both layers, while D starts with a
  // single quote, so its inner double quotes stay. "export A" finds nothing because the prefix is
  // removed from the line before names are compared.
  const Case cases[] = {
      {"A", "quoted"},      {"B", "single"},
      {"C", "both"},        {"D", "\"dq\""},
      {"E", "later"},       {"F", "spaced # not a comment"},
      {"G", "v1"},          {"H", "last"},
      {"#F", std::nullopt}, {"noequals", std::nullopt},
      {"a", std::nullopt},  {"export A", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_dotenv(c.name, file), c.value) << c.name;
}

TEST(ReadDotenv, UnreadableFilesFindNothing) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8, so the whole file counts as unreadable.
  ASSERT_TRUE(write_file(dir.path() / "bad", "K=\xff\n"));
  EXPECT_EQ(read_dotenv("K", dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_dotenv("K", dir.path()), std::nullopt);
  EXPECT_EQ(read_dotenv("K", dir.path() / "bad"), std::nullopt);
}

TEST(SetDotenvKey, RewritesByteExactKeepingEveryOtherLine) {
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  };
  // The fixture's unchanged lines before and after the part that varies, with "\n" in place of
  // "\r\n": a rewrite joins lines with "\n" and ends the last one too.
  const std::string head = "# keys\nexport A = \"quoted\"\nB='single'\nC=\"'both'\"\nD='\"dq\"'\n";
  const std::string tail = "noequals\n  \nH=last\n";
  // Setting G replaces its first line and drops the second. Setting A writes a plain NAME=value
  // line, without the old export prefix or quotes. A blank value removes both E lines, and the
  // unknown Z goes to the end.
  const Case cases[] = {
      {"G", "new", head + "E=\nE=later\n#F=commented\nF = spaced # not a comment\nG=new\n" + tail},
      {"A", " new value \n",
       "# keys\nA=new value\nB='single'\nC=\"'both'\"\nD='\"dq\"'\nE=\nE=later\n#F=commented\n"
       "F = spaced # not a comment\n  G=v1  \nG=v2\n" +
           tail},
      {"E", "  ", head + "#F=commented\nF = spaced # not a comment\n  G=v1  \nG=v2\n" + tail},
      {"Z", "z",
       head + "E=\nE=later\n#F=commented\nF = spaced # not a comment\n  G=v1  \nG=v2\n" + tail +
           "Z=z\n"},
  };
  TempDir dir;
  fs::path file = dir.path() / ".env";
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(file, kFixture));
    auto written = set_dotenv_key(file, c.name, c.value);
    ASSERT_TRUE(written) << c.name << written.error().message();
    EXPECT_EQ(*written, file);
    EXPECT_EQ(*read_file(file), c.expected) << c.name;
  }
}

// Both lines assign K, the second through the export prefix, and the value trims to nothing, so no
// line is left. The file is then rewritten with zero bytes, not deleted.
TEST(SetDotenvKey, RemovingTheLastLineLeavesAnEmptyFile) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  ASSERT_TRUE(write_file(file, "K=1\r\nexport K = 2\n"));
  ASSERT_TRUE(set_dotenv_key(file, "K", " \t "));
  EXPECT_TRUE(path_is_file(file));
  EXPECT_EQ(*read_file(file), "");
}

TEST(SetDotenvKey, LineBreakInsideTheValueIsRefusedBeforeTheFileIsRead) {
  TempDir dir;
  // The third value has breaks at its ends too; trimming removes those, but the inner "\r\n"
  // remains and is refused.
  for (const char* value : {"a\nb", "a\rb", "\n a\r\nb \n"}) {
    // The path is a directory: reading it would fail with another message.
    auto refused = set_dotenv_key(dir.path(), "K", value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "ключ: перевод строки в значении недопустим");
  }
  // A valid value gets past the check and fails on reading the directory, which shows that the
  // refusals above came earlier.
  auto unreadable = set_dotenv_key(dir.path(), "K", "v");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), dir.path().string() + ": Is a directory");
}

TEST(SetDotenvKey, NamesThatCannotBeReadBackAreRefused) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  // "A=B" would be read back as the name A, and a line break would split the entry into two lines.
  for (const char* name : {"", "  ", "A=B", "A\nB", "A\rB"}) {
    EXPECT_FALSE(set_dotenv_key(file, name, "v")) << name;
  }
  EXPECT_FALSE(path_exists(file));
}

TEST(SetDotenvKey, SecretFileIsOwnerOnlyInNewOwnerOnlyDirectories) {
  TempDir dir;
  fs::path file = dir.path() / "x" / "y" / ".env";
  ASSERT_TRUE(set_dotenv_key(file, "K", "secret"));
  EXPECT_EQ(*read_file(file), "K=secret\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "x"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "x" / "y"), 0700u);

  fs::path open_file = dir.path() / "open.env";
  ASSERT_TRUE(write_file(open_file, "K=old\n"));
  ::chmod(open_file.c_str(), 0644);
  ASSERT_TRUE(set_dotenv_key(open_file, "K", "new"));
  EXPECT_EQ(mode_of(open_file), 0600u);
}

// Writes from many threads: each keeps every other thread's names, and no
// temporary file is left behind.
TEST(SetDotenvKey, ConcurrentWritesInOneProcessLoseNothing) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  constexpr int kThreads = 8;
  constexpr int kWrites = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the captured references stay valid since
    // the threads are joined in this scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        auto name = "K" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(set_dotenv_key(file, name, "v" + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      auto name = "K" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(read_dotenv(name, file), "v" + std::to_string(i)) << name;
    }
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  // Directory iteration has no fixed order. The lock file is expected to remain.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".env", ".env.lock"}));
}

// The temp file of a write killed before its rename neither blocks the next
// write (a restarted process may have the same pid) nor stays; a narrower
// mode the owner chose stays too.
TEST(SetDotenvKey, LeftoversOfAKilledWriteNeitherBlockNorStay) {
  TempDir dir;
  fs::path file = dir.path() / ".env";
  ASSERT_TRUE(write_file(file, "A=1\n"));
  ::chmod(file.c_str(), 0400);
  const std::string pid = std::to_string(::getpid());
  // The stem of ".env" is ".env" itself, as a leading dot starts no extension, hence the doubled
  // prefix before the pid.
  for (const std::string& name :
       {".env.env.tmp" + pid + ".0", ".env.env.tmp" + pid + ".a0b1c2d3e4f50617"}) {
    ASSERT_TRUE(write_file(dir.path() / name, "A=half"));
  }
  // Shares the prefix but has no pid after it, so clearing leftovers must spare it.
  ASSERT_TRUE(write_file(dir.path() / ".env.env.tmp.bak", "mine"));
  ASSERT_TRUE(set_dotenv_key(file, "B", "2"));
  ASSERT_TRUE(set_dotenv_key(file, "C", "3"));
  EXPECT_EQ(*read_file(file), "A=1\nB=2\nC=3\n");
  // 0400 & 0600 = 0400. The rename replaces a read-only file because it needs write access to the
  // directory, not to the file.
  EXPECT_EQ(mode_of(file), 0400u);
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{".env", ".env.env.tmp.bak", ".env.lock"}));
}

}  // namespace
}  // namespace brelk
