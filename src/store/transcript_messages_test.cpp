/*
 * Checks both ways of reading API messages from a transcript. The first test compares the forward
 * pass on records in memory with the ids read back from a file. The second runs the backward scan
 * over a table of file contents, each written to the same path in a temporary directory.
 */
#include "store/transcript_messages.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using testing::lines_of;
using testing::meta;
using testing::write_transcript;

// The command id is derived from the message id, so "m1" comes with "cm1" in the expected values.
Rec api_user(std::string text, std::string source, std::string id) {
  Rec::User u{.ts = 1, .text = std::move(text), .source = std::move(source)};
  u.message_id = id;
  u.command_id = "c" + id;
  return u;
}

Rec answer(std::string text) { return Rec::Assistant{.ts = 2, .text = std::move(text)}; }

TEST(TranscriptMessages, TheApiMessagesAreThoseThatNameTheirMessage) {
  const std::vector<Rec> records = {meta(),
                                    testing::user("от руки"),
                                    api_user("первое", "surface", "m1"),
                                    answer("ответ"),
                                    api_user("второе", "surface-steer", "m2"),
                                    Rec::User{.ts = 3, .text = "без имени", .source = "surface"}};
  // The last record has the right source but no message id, so it is left out.
  EXPECT_EQ(transcript_messages(records),
            (std::vector<TakenApiMessage>{{"m1", "cm1", "первое"}, {"m2", "cm2", "второе"}}));

  TempDir dir;
  write_transcript(dir.path() / "s.jsonl", {records[0], records[2], records[4]}, "не запись\n");
  // The extra text is not a record, yet both ids are still found.
  EXPECT_EQ(*read_taken_message_ids(dir.path() / "s.jsonl"), (std::set<std::string>{"m1", "m2"}));
  EXPECT_TRUE(read_taken_message_ids(dir.path() / "missing.jsonl")->empty());
}

TEST(TranscriptMessages, TheEndIsFoundBehindALongTailOfOtherRecords) {
  TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  // Far more than the first window after the last message, and a torn line.
  const std::string long_answer(300 << 10, 'x');
  // The 300 KiB answer outgrows the 16, 64 and 256 KiB windows, so the messages before it are
  // reached only at 1 MiB, which covers the whole file. In the first case the `done` follows that
  // answer, and the unfinished last line must not hide it.
  const struct {
    const char* what;
    std::string content;
    std::optional<std::string> last;
    bool ended;
  } cases[] = {
      {"answered and ended",
       lines_of({meta(), api_user("a", "surface", "m1"), api_user("b", "surface-steer", "m2"),
                 answer(long_answer), Rec::Done{.ts = 4, .status = "ok", .turns = 1}, answer("c")}) +
           "{\"kind\":\"us",
       "m2", true},
      {"still going", lines_of({meta(), api_user("a", "surface", "m1"), answer(long_answer)}), "m1",
       false},
      {"no API message", lines_of({meta(), testing::user("cli"), answer(long_answer)}), std::nullopt,
       false},
      {"empty", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_file(path, c.content));
    auto end = read_transcript_end(path);
    ASSERT_TRUE(end) << end.error().message();
    // A missing message is mapped to nullopt, so the cases without one compare directly with
    // `last`.
    EXPECT_EQ(end->last_message ? end->last_message->message_id : std::nullopt, c.last);
    EXPECT_EQ(end->ended_after, c.ended);
  }
}

}  // namespace
}  // namespace brelk
