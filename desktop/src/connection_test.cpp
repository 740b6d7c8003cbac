/*
 * Checks which stored files yield a connection and how a connection is written into the page's
 * script. The file cases go through a real file in a temporary directory, so reading, parsing and
 * the counting rule are tested together. The script cases compare the whole text.
 */
#include "connection.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The shortest token that counts; with `k31`, one byte shorter, it marks both sides of the limit.
const std::string kStoredToken(32, 'a');
const std::string k31(31, 'a');

// Each case pairs a file's text with the connection expected from it. Padding around `k31` does
// not help it reach 32 bytes, while padding after a long enough token is kept in the result.
TEST(StoredConnection, WhichFilesCount) {
  struct Case {
    std::string text;
    std::optional<Connection> used;
  } cases[] = {
      {"{\n  \"base_url\": \"https://h:1\",\n  \"token\": \"" + kStoredToken + "\"\n}",
       Connection{"https://h:1", kStoredToken}},
      {"{\"token\": \"" + kStoredToken + "\", \"base_url\": \"http://h\", \"extra\": [1]}",
       Connection{"http://h", kStoredToken}},
      {"[\"https://h\", \"" + kStoredToken + "\"]  \n", Connection{"https://h", kStoredToken}},
      {"[\"httpx\", \"" + kStoredToken + "\"]", Connection{"httpx", kStoredToken}},
      {"{\"base_url\": \"https://h\", \"token\": \"" + kStoredToken + "   \"}",
       Connection{"https://h", kStoredToken + "   "}},
      {"{\"base_url\": \"https://h\", \"token\": \"  " + k31 + "  \"}", std::nullopt},
      {"{\"base_url\": \"https://h\", \"token\": \"" + k31 + "\"}", std::nullopt},
      {"{\"base_url\": \"HTTP://h\", \"token\": \"" + kStoredToken + "\"}", std::nullopt},
      {"{\"base_url\": \"ftp://h\", \"token\": \"" + kStoredToken + "\"}", std::nullopt},
      {"{\"base_url\": \"https://h\", \"token\": \"" + kStoredToken + "\"}x", std::nullopt},
      {"{\"base_url\": \"https://h\", \"base_url\": \"https://g\", \"token\": \"" + kStoredToken + "\"}",
       std::nullopt},
      {"{\"base_url\": \"https://h\"}", std::nullopt},
      {"{\"base_url\": 1, \"token\": \"" + kStoredToken + "\"}", std::nullopt},
      {"[\"https://h\", \"" + kStoredToken + "\", \"x\"]", std::nullopt},
      {"[\"https://h\"]", std::nullopt},
      {"\"https://h\"", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  auto path = dir.path() / "connection.json";
  for (const auto& c : cases) {
    // Every case overwrites the same file, so a failed write must stop the test before an older
    // text is read.
    ASSERT_TRUE(write_file(path, c.text));
    EXPECT_EQ(read_stored_connection(path), c.used) << c.text;
  }
  EXPECT_EQ(read_stored_connection(dir.path() / "missing.json"), std::nullopt);
  EXPECT_EQ(read_stored_connection(std::nullopt), std::nullopt);
  // The byte 0xff never occurs in UTF-8. The token is long enough at 33 bytes, so only its
  // encoding can be the reason for refusal.
  ASSERT_TRUE(write_file(path, "[\"https://h\", \"" + kStoredToken + "\xff\"]"));
  EXPECT_EQ(read_stored_connection(path), std::nullopt);
}

TEST(InjectedConnection, ScriptCarriesBothTextsExactly) {
  EXPECT_EQ(
      injected_connection_script({"http://127.0.0.1:5", "tok"}, false),
      "window.__BRELK__ = { baseUrl: \"http://127.0.0.1:5\", token: \"tok\", shell: true, remote: false };");
  EXPECT_EQ(
      injected_connection_script({"a\"b\\c\nd\x01\te", "я\b\f\r"}, true),
      "window.__BRELK__ = { baseUrl: \"a\\\"b\\\\c\\nd\\u0001\\te\", token: \"я\\b\\f\\r\", shell: true, "
      "remote: true };");
}

}  // namespace
}  // namespace brelk
