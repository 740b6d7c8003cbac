/*
 * Exercises load_api_token on real files in temporary directories: creation with its format and
 * permissions, reuse, trimming, refusal and read failures. Most cases compare the file before and
 * after, since an existing token must survive a call with creation allowed. The last test covers
 * the paths derived from the configuration.
 */
#include "config/api_token.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives a marker text, so the comparison fails with a message instead of
// dereferencing an empty result.
std::string read_all(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "<unreadable>";
}

TEST(ApiToken, CreatesSixtyFiveBytesOwnerOnlyAndReusesThem) {
  TempDir tmp;
  // Neither "new" nor "dir" exists yet, so the call has to create both directories.
  const fs::path file = tmp.path() / "new" / "dir" / "api.token";
  auto token = load_api_token(file, true);
  ASSERT_TRUE(token) << token.error().message();
  const std::string content = read_all(file);
  // Two UUIDs of 32 hex digits each and one line feed: 2 * 32 + 1 = 65.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(*token, content.substr(0, 64));
  for (char c : *token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  // Two version-4 UUIDs: version nibble and variant bits of each half.
  EXPECT_EQ((*token)[12], '4');
  // The second UUID starts at index 32, so its version digit is at 32 + 12 = 44 and its variant
  // digit at 32 + 16 = 48.
  EXPECT_EQ((*token)[44], '4');
  EXPECT_NE(std::string("89ab").find((*token)[16]), std::string::npos);
  EXPECT_NE(std::string("89ab").find((*token)[48]), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temp file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // Creation is allowed again, yet the file is there, so the same token must come back and the
  // bytes must not change.
  auto again = load_api_token(file, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  EXPECT_EQ(read_all(file), content);
}

TEST(ApiToken, ExistingFilesAreTrimmedOrRefusedUnchanged) {
  TempDir tmp;
  const std::string good(40, 'k');
  // Lengths sit on both sides of the limit: 32 bytes pass and 31 fail, the line feed not counting.
  // The text with U+2003 has 36 other characters, so it is the inner space that refuses it, not
  // its length. The no-break and ideographic spaces at the ends show that trimming is not limited
  // to ASCII.
  struct Case {
    std::string content;
    bool accepted;
  } cases[] = {
      {good + "\n   ", true},
      {"\t \u00a0" + good + "\u3000\n", true},
      {std::string(32, 'x'), true},
      {std::string(31, 'x') + "\n", false},
      {good + "\n" + good + "\n", false},
      {"abcdefghijklmnop\u2003qrstuvwxyz0123456789", false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / ("t" + std::to_string(n++));
    std::ofstream(file, std::ios::binary) << c.content;
    // Called with creation allowed, so a refused file could in principle be replaced; the
    // comparison at the end of the loop shows that it is not.
    auto token = load_api_token(file, true);
    EXPECT_EQ(token.ok(), c.accepted) << c.content;
    if (!token) {
      EXPECT_EQ(token.error().message(), "API token must have >=32 characters and no whitespace");
    }
    EXPECT_EQ(read_all(file), c.content);
  }
}

TEST(ApiToken, WithoutCreationAMissingFileIsAnErrorAndStaysMissing) {
  TempDir tmp;
  const fs::path file = tmp.path() / "api.token";
  auto token = load_api_token(file, false);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is_not_found());
  EXPECT_FALSE(fs::exists(file));
}

TEST(ApiToken, ADirectoryInPlaceOfTheFileFailsInTheRead) {
  TempDir tmp;
  // The directory exists, so no token is created and the error comes from the system's read, with
  // its code.
  auto token = load_api_token(tmp.path(), true);
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().os_code().has_value());
}

TEST(ApiToken, DataPathIsTheParentOfTheSessionsDirectory) {
  Config config;
  config.sessions_dir = "/data/brelk/sessions";
  EXPECT_EQ(data_path(config), fs::path("/data/brelk"));
  EXPECT_EQ(default_token_file(config), fs::path("/data/brelk/api.token"));
  config.sessions_dir = "sessions";
  EXPECT_EQ(data_path(config), fs::path(""));
}

}  // namespace
}  // namespace brelk
