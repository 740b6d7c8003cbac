/*
 * Exercises mailbox delivery in a temporary directory: messages go in through deliver_mail, and
 * the tests then list the directory, read the files back and parse them. File names are checked
 * separately with fixed inputs, because delivery puts the clock and a process-dependent number
 * into them. Sorting the listed names recovers delivery order, which the ordering test compares
 * with the message texts.
 */
#include "log/mailbox.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// A failed listing comes back as an empty vector, so the size assertions in the callers catch it.
std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
  auto names = list_directory(dir);
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

// "ёж" is four bytes but two characters, hence two underscores, while the invalid byte \xff gives
// one. The largest 64-bit time already has 20 digits and gets no padding.
TEST(MailFileName, PadsTheTimeAndReplacesEveryUnsafeCharacter) {
  struct Case {
    std::uint64_t nanos;
    std::string from;
    std::uint64_t number;
    std::string name;
  } cases[] = {
      {1765700000123456789, "human", 42, "01765700000123456789-human-42.json"},
      {5, "a.b c/d", 7, "00000000000000000005-a_b_c_d-7.json"},
      {5, "", 7, "00000000000000000005--7.json"},
      {0, "1765-42_x", 0, "00000000000000000000-1765-42_x-0.json"},
      {5, "ёж", 1, "00000000000000000005-__-1.json"},
      {5, "a\xffz", 1, "00000000000000000005-a_z-1.json"},
      {18446744073709551615u, "Z9", 3, "18446744073709551615-Z9-3.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_file_name(c.nanos, c.from, c.number), c.name);
}

TEST(DeliverMail, CreatesTheMailboxAndPublishesOneCompactMessage) {
  TempDir dir;
  auto mail = dir.path() / "x" / "mail";
  ASSERT_TRUE(deliver_mail(mail, "s1", "human", "steer", "строка\n\"кавычки\""));
  auto names = sorted_names(mail / "s1" / "new");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{20}-human-\d+\.json)"))) << names[0];

  auto content = *read_file(mail / "s1" / "new" / names[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      content, m, std::regex(R"re(\{"ts":(\d+),"from":"human","kind":"steer","text":"(.*)"\})re")))
      << content;
  // The line feed and quotes are escaped, while Cyrillic stays as plain UTF-8.
  EXPECT_EQ(m[2].str(), "строка\\n\\\"кавычки\\\"");
  EXPECT_GT(std::stoull(m[1].str()), 1700000000u);
  auto msg = parse_msg(content);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->text, "строка\n\"кавычки\"");
  EXPECT_EQ(serialize_msg(*msg), content);
}

// Senders alternate so that a tie in the time part would show: messages 1 ("zz") and 2 ("aa")
// would then sort the wrong way round.
TEST(DeliverMail, NamesSortInDeliveryOrder) {
  TempDir dir;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(deliver_mail(dir.path(), "s", i % 2 ? "zz" : "aa", "report", std::to_string(i)));
  }
  auto names = sorted_names(dir.path() / "s" / "new");
  ASSERT_EQ(names.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    auto msg = parse_msg(*read_file(dir.path() / "s" / "new" / names[i]));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->text, std::to_string(i));
  }
}

// A regular file occupies the path where the session's directory has to go.
TEST(DeliverMail, FailsWhenTheMailboxCannotBeCreated) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "s", "a file"));
  EXPECT_FALSE(deliver_mail(dir.path(), "s", "human", "steer", "x"));
}

TEST(ParseMsg, RefusesMissingAndDuplicatedMembers) {
  EXPECT_TRUE(parse_msg(R"({"ts":1,"from":"a","kind":"ask","text":"?"})"));
  EXPECT_FALSE(parse_msg(R"({"ts":1,"from":"a","kind":"ask"})"));
  EXPECT_FALSE(parse_msg(R"({"ts":1,"ts":2,"from":"a","kind":"ask","text":"?"})"));
  // Text after the closing brace is refused too.
  EXPECT_FALSE(parse_msg(R"({"ts":1,"from":"a","kind":"ask","text":"?"} x)"));
}

}  // namespace
}  // namespace brelk
