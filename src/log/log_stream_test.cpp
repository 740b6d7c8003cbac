/*
 * Checks that streaming a transcript gives the same records, notices and failures as reading the
 * whole file at once. One helper runs each route and reduces it to the same plain strings, so a
 * case is only a set of file contents and the whole-file route supplies the expected outcome.
 * Further tests cover prefix ids that are paths, a missing file, a link in place of the log, and a
 * file that grows while its records are handed over.
 */
#include "log/log_stream.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_read.h"
#include "platform/append_file.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The text is pasted into the JSON without escaping, so callers must pass text that needs none.
std::string user_line(const std::string& text) {
  return R"({"kind":"user","ts":3,"text":")" + text + R"(","source":"cli"})";
}
const std::string kMeta = R"({"kind":"meta","ts":1,"model":"","parent":""})";
// A replay names a prefix only as the second record that parses, which is why most cases put this
// line right after kMeta. `lines` bounds how many records are taken from the prefix.
std::string replay_line(const std::string& session, int lines) {
  return R"({"kind":"replay","ts":2,"session":")" + session + R"(","lines":)" + std::to_string(lines) +
         "}";
}

// When the whole-file read fails, `records` stays empty, while the streamed side keeps whatever
// the sink got before a failure. Comparing the two therefore also shows that a failure found by
// the first pass came before any record.
struct Read {
  bool ok = false;
  std::string error;
  std::string records;  // serialised, one a line
  std::string notices;
};

// Both steps write to one notices stream: first the file's own bad lines, then what expanding the
// prefix reports. Streaming has to reproduce that order, although it deals with the prefix first.
Read whole(const std::filesystem::path& path, const std::filesystem::path& dir) {
  Read r;
  std::ostringstream notices;
  auto records = read_log_lines(path, notices);
  if (records) {
    r.ok = true;
    for (const Rec& rec : read_session_log(std::move(*records), dir, 0, notices)) {
      r.records += serialize_rec(rec) + "\n";
    }
  } else {
    r.error = records.error().message();
  }
  r.notices = notices.str();
  return r;
}

Read streamed(const std::filesystem::path& path, const std::filesystem::path& dir) {
  Read r;
  std::ostringstream notices;
  auto status = stream_session_log(
      path, dir, [&](const Rec& rec) { r.records += serialize_rec(rec) + "\n"; }, notices);
  r.ok = status.ok();
  if (!status) r.error = status.error().message();
  r.notices = notices.str();
  return r;
}

// Each file is an id and its bytes. The test adds `.jsonl`, so a replay of session `p` finds the
// entry named "p".
struct StreamCase {
  const char* name;
  // Files of the sessions directory; the log read is "main".
  std::vector<std::pair<std::string, std::string>> files;
};

TEST(StreamSessionLog, GivesWhatTheWholeFileReadersGive) {
  // At 64 KiB a read, finding the end of this line takes at least five reads, so LineStream has to
  // keep the start of the line while it refills its buffer.
  const std::string big(300000, 'b');  // longer than one read
  std::string deep_chain;
  // In the chain case q may give 2 records (its meta and q1), p adds p1 and p2 to reach its limit
  // of 4, and main adds m and m2, six in all. Bad lines do not count towards a limit, and the ones
  // past it still get their notices, because each file is read to its end. The prefix that names
  // itself opens the same file at each level until kMaxPrefixDepth, where it is left out.
  const std::vector<StreamCase> cases = {
      {"plain", {{"main", kMeta + "\n" + user_line("a") + "\n" + user_line("b") + "\n"}}},
      {"empty file", {{"main", ""}}},
      {"blank lines, CRLF and a torn last line",
       {{"main", "\n  \n" + kMeta + "\r\n\t\n" + user_line("a") + "\r\n" + R"({"kind":"us)"}}},
      {"bad lines get notices but the last",
       {{"main", kMeta + "\nnot json\n" + user_line("a") + "\n{\"kind\":\"nope\"}\n" + user_line("b") +
                     "\ngarbage\n"}}},
      {"bad line before the second record",
       {{"main",
         "junk\n" + kMeta + "\nmore junk\n" + replay_line("p", 1) + "\n" + user_line("x") + "\n"},
        {"p", kMeta + "\n" + user_line("p1") + "\n"}}},
      {"complete line not UTF-8", {{"main", kMeta + "\n\xff\xfe\n" + user_line("a") + "\n"}}},
      {"unterminated last line not UTF-8", {{"main", kMeta + "\n" + user_line("a") + "\n\xff"}}},
      {"a line longer than a read", {{"main", kMeta + "\n" + user_line(big) + "\n"}}},
      {"prefix expanded up to its line count",
       {{"main", kMeta + "\n" + replay_line("p", 2) + "\n" + user_line("own") + "\n"},
        {"p",
         kMeta + "\n" + user_line("p1") + "\nbad\n" + user_line("p2") + "\n" + user_line("p3") + "\n"}}},
      {"prefix with more lines asked than it has",
       {{"main", kMeta + "\n" + replay_line("p", 50) + "\n" + user_line("own") + "\n"},
        {"p", kMeta + "\n" + user_line("p1") + "\n"}}},
      {"prefix of zero lines",
       {{"main", kMeta + "\n" + replay_line("p", 0) + "\n" + user_line("own") + "\n"},
        {"p", kMeta + "\n" + user_line("p1") + "\n"}}},
      {"missing prefix",
       {{"main", kMeta + "\n" + replay_line("gone", 3) + "\n" + user_line("own") + "\n"}}},
      {"prefix not UTF-8",
       {{"main", kMeta + "\n" + replay_line("p", 3) + "\n" + user_line("own") + "\n"},
        {"p", kMeta + "\n\xff\n"}}},
      {"empty prefix name",
       {{"main", kMeta + "\n" + replay_line("", 3) + "\n" + user_line("x") + "\n"}}},
      {"replay that is not the second record",
       {{"main", kMeta + "\n" + user_line("a") + "\n" + replay_line("p", 1) + "\n"},
        {"p", kMeta + "\n" + user_line("p1") + "\n"}}},
      {"chain of prefixes with bad lines at each level",
       {{"main", kMeta + "\n" + replay_line("p", 4) + "\nbad main\n" + user_line("m") + "\n" +
                     user_line("m2") + "\n"},
        {"p", kMeta + "\n" + replay_line("q", 2) + "\nbad p\n" + user_line("p1") + "\n" +
                  user_line("p2") + "\n" + user_line("p3") + "\n"},
        {"q", kMeta + "\nbad q\n" + user_line("q1") + "\n" + user_line("q2") + "\n"}}},
      {"prefix naming itself, past the depth bound",
       {{"main", kMeta + "\n" + replay_line("main", 5) + "\n" + user_line("self") + "\nbad\n" +
                     user_line("end") + "\n"}}},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps a "p" of one case from serving as the prefix of the
    // next.
    TempDir dir;
    for (const auto& [id, bytes] : c.files) ASSERT_TRUE(write_file(dir.path() / (id + ".jsonl"), bytes));
    auto path = dir.path() / "main.jsonl";
    Read expected = whole(path, dir.path());
    Read got = streamed(path, dir.path());
    EXPECT_EQ(got.ok, expected.ok);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.records, expected.records);
    EXPECT_EQ(got.notices, expected.notices);
  }
}

// One id climbs out of the sessions directory with `..`, the other is an absolute path. Neither is
// a plain id, so the prefix is left out: the log's own meta stays, the replay is dropped and the
// own record follows.
TEST(StreamSessionLog, APrefixIdThatIsNoPlainNameIsNotFollowed) {
  TempDir dir;
  const auto sessions = dir.path() / "sessions";
  ASSERT_TRUE(make_directories(sessions));
  ASSERT_TRUE(write_file(dir.path() / "outside.jsonl", kMeta + "\n" + user_line("outside") + "\n"));
  for (const std::string& prefix : {std::string("../outside"), (dir.path() / "outside").string()}) {
    SCOPED_TRACE(prefix);
    ASSERT_TRUE(write_file(sessions / "main.jsonl",
                           kMeta + "\n" + replay_line(prefix, 5) + "\n" + user_line("own") + "\n"));
    Read got = streamed(sessions / "main.jsonl", sessions);
    Read expected = whole(sessions / "main.jsonl", sessions);
    ASSERT_TRUE(got.ok) << got.error;
    // The replay record holds this word too, in its session, but it is dropped as the second
    // record. A hit would mean that the prefix was followed or the replay was passed on.
    EXPECT_EQ(got.records.find("outside"), std::string::npos) << got.records;
    EXPECT_NE(got.records.find("own"), std::string::npos);
    EXPECT_EQ(got.records, expected.records);
  }
}

TEST(StreamSessionLog, MissingFileGivesNothingAndALinkIsRefusedAsByTheWholeReader) {
  TempDir dir;
  auto missing = streamed(dir.path() / "none.jsonl", dir.path());
  EXPECT_TRUE(missing.ok);
  EXPECT_EQ(missing.records, "");

  // The link's target is a good transcript, so only the link itself can be the reason for the
  // refusal.
  ASSERT_TRUE(write_file(dir.path() / "target.txt", kMeta + "\n"));
  std::filesystem::create_symlink(dir.path() / "target.txt", dir.path() / "link.jsonl");
  Read expected = whole(dir.path() / "link.jsonl", dir.path());
  Read got = streamed(dir.path() / "link.jsonl", dir.path());
  // Checked first, so that two empty error texts cannot pass as equal.
  ASSERT_FALSE(expected.ok);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, expected.error);
  EXPECT_EQ(got.records, "");
}

TEST(StreamSessionLog, LinesAppendedWhileStreamingAreLeftOut) {
  TempDir dir;
  auto path = dir.path() / "main.jsonl";
  // The last line is torn when the read starts; the writer then completes it
  // and adds more while the first record is being handed over.
  ASSERT_TRUE(write_file(path, kMeta + "\n" + user_line("a") + "\n" + R"({"kind":"user","ts":3,)"));
  // The torn line yields no record, and no notice either, because it is the last non-blank line.
  Read before = whole(path, dir.path());
  std::string records;
  bool appended = false;
  std::ostringstream notices;
  auto status = stream_session_log(
      path, dir.path(),
      [&](const Rec& rec) {
        // The sink runs in the second pass, when the first has already fixed how many bytes belong
        // to the read, so this append falls between the two. The flag keeps it to one append.
        if (!appended) {
          appended = true;
          // Opened directly and not with open_session_log, which would cut the torn line before it
          // could be completed.
          auto file = AppendFile::open(path);
          ASSERT_TRUE(file.ok());
          ASSERT_TRUE(file->append(R"("text":"late","source":"cli"})"
                                   "\n" +
                                   user_line("later") + "\n"));
        }
        records += serialize_rec(rec) + "\n";
      },
      notices);
  ASSERT_TRUE(status.ok());
  // The second pass stops at the byte count of the first, so the completed line is still seen
  // torn. It is the third of three non-blank lines and is skipped without a notice.
  EXPECT_EQ(records, before.records);
  EXPECT_NE(records.find("\"a\""), std::string::npos);
  EXPECT_EQ(notices.str(), "");
}

}  // namespace
}  // namespace brelk
