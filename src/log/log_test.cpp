/*
 * Exercises a session log from its creation to its recovery: opening under a lock with repair of
 * the last line, appending, scanning a file in parts, and creating logs under free ids. A typical
 * test puts exact bytes into a temporary directory, opens the log there and compares the file's
 * bytes, the records or the error text. The recurring check is that the records a writer holds
 * equal what a reader starting from the file finds. Tests about locks between processes, failed
 * writes and killed writers run a helper program. A log holds its lock until it is destroyed, so
 * tests reset it before they open the same id again.
 */
#include "log/log.h"

#include <iostream>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <set>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "log/log_lines.h"
#include "log/log_read.h"
#include "log/log_scan.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/running_child.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Takes a mode, the directory and the session id. Its output lines tell a test how far it has
// come, so tests wait for a line and not for a time.
const std::string kHelper = std::string(BRELK_BINARY_DIR) + "/brelk-test-log-writer";
// The parent is not empty and differs from what the tests pass to open, so it shows whether a
// parent came from the file or from the argument.
const std::string kMetaLine = R"({"kind":"meta","ts":1,"model":"","parent":"p0"})";
// Parses as a record only with `turns` in it: other tests drop that field to get good JSON that is
// no record.
const std::string kDoneLine = R"({"kind":"done","ts":2,"status":"ok","turns":1})";

// The message ends with the system's text for EAGAIN, the error of a lock attempt that does not
// wait while another holder has the lock.
std::string already_open(const std::string& id) {
  return "session " + id +
         " is already open for writing (possibly by surface API); stop that writer before "
         "resuming: Resource temporarily unavailable";
}

// The time is fixed, so a second call with the same arguments serialises to the same bytes and
// tests can rebuild the line they expect in the file.
Rec steer_rec(std::string from, std::string text) {
  Rec::Steer s;
  s.ts = 5;
  s.from = std::move(from);
  s.via = "steer";
  s.text = std::move(text);
  return s;
}

TEST(OpenSessionLog, NewLogGetsDirectoriesOneMetaLineAndAnEmptyLockFile) {
  TempDir dir;
  // None of these directories exists yet, so the open has to make the whole chain.
  auto sessions = dir.path() / "a" / "b" / "sessions";
  auto log = open_session_log(sessions, "s1", "parent-1", std::string("web"));
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ((*log)->path(), sessions / "s1.jsonl");
  EXPECT_EQ((*log)->parent(), "parent-1");
  EXPECT_EQ((*log)->id(), "s1");
  EXPECT_EQ((*log)->sessions_dir(), sessions);
  EXPECT_EQ(*read_file(sessions / "s1.lock"), "");

  auto content = *read_file(sessions / "s1.jsonl");
  ASSERT_FALSE(content.empty());
  // The first line feed is also the last byte, so the file holds exactly one line and that line is
  // complete.
  ASSERT_EQ(content.find('\n'), content.size() - 1);
  auto meta = parse_rec(content);
  ASSERT_TRUE(meta);
  const auto* m = meta->get_if<Rec::Meta>();
  ASSERT_NE(m, nullptr);
  // The time comes from the clock, so it can only be bounded from below.
  EXPECT_GT(m->ts, 1700000000u);
  EXPECT_EQ(m->model, "");
  EXPECT_EQ(m->parent, "parent-1");
  EXPECT_EQ(m->surface, "web");
  EXPECT_EQ(m->title, std::nullopt);
  // Compared from `model` on because the time before it varies. The exact text fixes the field
  // order and shows that a missing title leaves no key behind.
  EXPECT_EQ(content.substr(content.find(",\"model\"")),
            R"(,"model":"","parent":"parent-1","surface":"web"})"
            "\n");

  log->reset();
  // The parent recorded in the file wins over the argument, and opening an intact log writes
  // nothing.
  auto again = open_session_log(sessions, "s1", "other", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->parent(), "parent-1");
  EXPECT_EQ(*read_file(sessions / "s1.jsonl"), content);
}

// An empty file (left by a create that failed before this was mended, or
// made ahead for a detached child) starts as a new log: no session goes on
// without its `meta`.
TEST(OpenSessionLog, ExistingEmptyLogGetsItsMetaFirst) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "s.jsonl", ""));
  auto log = open_session_log(dir.path(), "s", "given", std::nullopt);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->parent(), "given");
  auto records = (*log)->records_copy(std::cerr);
  ASSERT_EQ(records.size(), 1u);
  const auto* meta = records[0].get_if<Rec::Meta>();
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->parent, "given");
}

// The first meta names an empty parent and the second "p0". The answer must be the empty one: the
// scan keeps the parent in an optional, so an empty string counts as found and neither the later
// meta nor the argument replaces it.
TEST(OpenSessionLog, ParentComesFromTheFirstMetaEvenWhenEmpty) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "s.jsonl", kDoneLine + "\n" +
                                                     R"({"kind":"meta","ts":1,"model":"","parent":""})" +
                                                     "\n" + kMetaLine + "\n"));
  auto log = open_session_log(dir.path(), "s", "given", std::nullopt);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->parent(), "");
}

// The lock has to conflict between two opens in one process. A lock tied to the open file does so;
// a POSIX record lock belongs to the process and would let the second open through.
TEST(OpenSessionLog, SecondOpenInTheSameProcessFailsUntilTheFirstIsGone) {
  TempDir dir;
  auto first = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(first);
  auto second = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), already_open("s"));
  EXPECT_EQ(second.error().kind(), ErrorKind::kBusy);
  // The failed open changed nothing: still one meta line.
  auto content = *read_file(dir.path() / "s.jsonl");
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);

  first->reset();
  EXPECT_TRUE(open_session_log(dir.path(), "s", "", std::nullopt));
  // The lock file outlives the lock. Were it removed on close, one process could hold a lock on
  // the removed file while another locked a new file of the same name.
  EXPECT_TRUE(path_is_file(dir.path() / "s.lock"));
}

TEST(OpenSessionLog, LockHeldHereRefusesAnotherProcess) {
  TempDir dir;
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log);
  auto other = testing::run_child({kHelper, "open", dir.path().string(), "s"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.out, already_open("s") + "\n");
  auto lock = (dir.path() / "s.lock").string();
  // `-n` fails at once instead of waiting, and `-E 7` gives that failure an exit code of its own,
  // so 7 means a held lock and not some other error of the command.
  EXPECT_EQ(testing::run_child({"/usr/bin/flock", "-n", "-E", "7", lock, "true"}).exit_code, 7);

  log->reset();
  EXPECT_EQ(testing::run_child({kHelper, "open", dir.path().string(), "s"}).out, "ok\n");
}

TEST(OpenSessionLog, LockOfAnotherProcessGoesAwayWhenItDies) {
  TempDir dir;
  testing::RunningChild holder({kHelper, "hold", dir.path().string(), "s"});
  // The helper's line shows that it has the lock; without waiting for it, the open below could
  // come first and succeed.
  ASSERT_EQ(holder.read_line(), "ok");
  auto refused = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), already_open("s"));
  // A killed process runs no cleanup, so the kernel must free the lock by closing its files. The
  // wait is needed because an open before that could still be refused.
  holder.kill_and_wait();
  EXPECT_TRUE(open_session_log(dir.path(), "s", "", std::nullopt));
}

// A flock lasts until the last descriptor of its open file is closed. A child that inherited one
// would keep the session locked for its 30 seconds, long after the log here is gone.
TEST(OpenSessionLog, LockIsNotInheritedByAChildStartedWhileOpen) {
  TempDir dir;
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log);
  // Close-on-exec descriptors are closed a moment after the spawn returns,
  // so wait for the child's own output.
  testing::RunningChild child({"/bin/sh", "-c", "echo started; exec sleep 30"});
  ASSERT_EQ(child.read_line(), "started");
  log->reset();
  EXPECT_TRUE(open_session_log(dir.path(), "s", "", std::nullopt));
}

// Records as lines, for comparing lists.
std::vector<std::string> record_lines(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const Rec& r : records) out.push_back(serialize_rec(r));
  return out;
}

// What a reader that starts from the file finds now.
std::vector<std::string> fresh_read(const std::filesystem::path& dir, const std::string& id) {
  auto records = read_log_lines(dir / (id + ".jsonl"), std::cerr);
  EXPECT_TRUE(records);
  return record_lines(read_session_log(std::move(*records), dir, 0, std::cerr));
}

// The file's own records after the two lines that name its prefix, and the
// writer's records after those that came from the prefix.
std::vector<std::string> own_lines(const std::filesystem::path& dir, const std::string& id) {
  auto records = read_log_lines(dir / (id + ".jsonl"), std::cerr);
  EXPECT_TRUE(records);
  std::vector<std::string> lines = record_lines(*records);
  // These two are the meta and the replay. The bound keeps the erase within a file that has fewer
  // records.
  lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
  return lines;
}
// The number to skip is asked of the log and is not fixed at two: it depends on what the prefix
// gave, and the prefix may be unreadable.
std::vector<std::string> own_records(const SessionLog& log) {
  std::vector<std::string> lines = record_lines(log.records(std::cerr));
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(log.prefix_records(std::cerr)));
  return lines;
}

// Initialisers in braces run from left to right, so `bytes` takes the size before `body` moves the
// text away. With the two fields the other way round it would read a moved-from string.
Rec::ToolResult tool_result(std::string call_id, std::string text) {
  return Rec::ToolResult{.ts = 3,
                         .call_id = std::move(call_id),
                         .tool = "run",
                         .argv = {"ls"},
                         .bytes = text.size(),
                         .body = {.text = std::move(text)}};
}

TEST(SessionLogRecords, MemoryEqualsAFreshReadAfterEveryAppendAndAResumedTornTail) {
  TempDir dir;
  // A prefix session the log replays, and a torn last line to resume over;
  // one record longer than the chunks the open reads in.
  ASSERT_TRUE(write_file(dir.path() / "p.jsonl",
                         kMetaLine + "\n" + serialize_rec(steer_rec("a", "из префикса")) + "\n"));
  // 3 MiB against reads of 1 MiB: the line is spread over at least four reads and has to be pieced
  // together by the scan.
  const std::string long_text(3 << 20, 'x');
  ASSERT_TRUE(write_file(dir.path() / "s.jsonl",
                         kMetaLine + "\n" +
                             serialize_rec(Rec::Replay{.ts = 1, .session = "p", .lines = 2}) + "\n" +
                             serialize_rec(Rec::User{.ts = 2, .text = long_text, .source = "cli"}) +
                             "\n" + R"({"kind":"done","ts":2,"sta)"));
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(record_lines((*log)->records(std::cerr)), fresh_read(dir.path(), "s"));
  EXPECT_EQ((*log)->records(std::cerr).size(), 3u);  // prefix meta and steer, then the user record

  Rec::Assistant answer{.ts = 3, .text = "ответ", .tool_calls = {{"c1", "run", R"({"command":"ls"})"}}};
  // The tool result of exactly kStoredTextBytes sits on the bound, where the text is already left
  // in the file; the shorter one before it stays in memory.
  const Rec appended[] = {
      Rec::System{.ts = 3, .text = "sys"},
      answer,
      Rec::ToolResult{.ts = 3,
                      .call_id = "c1",
                      .tool = "run",
                      .argv = {"ls"},
                      .exit = 0,
                      .body = {"a\nb"}},
      tool_result("c1", std::string(kStoredTextBytes, 'x')),
      Rec::Recall{.ts = 3, .text = "справка"},
      steer_rec("h", "ещё"),
      Rec::Done{.ts = 4, .status = "ok", .turns = 1},
  };
  // The whole list is compared after each append, so a difference is pinned to the kind of record
  // that brought it in.
  for (const Rec& rec : appended) {
    ASSERT_TRUE(append_record(**log, rec));
    EXPECT_EQ(record_lines((*log)->records(std::cerr)), fresh_read(dir.path(), "s")) << rec.kind_name();
    EXPECT_EQ(own_records(**log), own_lines(dir.path(), "s")) << rec.kind_name();
  }
  EXPECT_EQ(record_lines(*load_session_records(**log, std::cerr)), fresh_read(dir.path(), "s"));
  // The large result appended is kept as its place in the file.
  const auto& kept = (*log)->records(std::cerr);
  // Fourth from the end: after the large result come the recall, the steer and the done record.
  const auto* large = kept[kept.size() - 4].get_if<Rec::ToolResult>();
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->body.stored && large->body.text.empty());

  // Resumed after a crash that tore the last append.
  log->reset();
  {
    // Written past the log, after its reset, as a crashed writer would leave the file: half a
    // record and no line feed.
    std::ofstream out(dir.path() / "s.jsonl", std::ios::app | std::ios::binary);
    out << R"({"kind":"steer","ts":5,"fr)";
  }
  auto resumed = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(record_lines((*resumed)->records(std::cerr)), fresh_read(dir.path(), "s"));
  // Three from before and the seven appended; the torn steer is not among them.
  EXPECT_EQ((*resumed)->records(std::cerr).size(), 3u + std::size(appended));
  EXPECT_EQ(own_records(**resumed), own_lines(dir.path(), "s"));

  // A prefix that cannot be read leaves only the file's own records.
  resumed->reset();
  std::filesystem::remove(dir.path() / "p.jsonl");
  auto alone = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_EQ(own_records(**alone), own_lines(dir.path(), "s"));
}

TEST(OpenSessionLog, TornTailIsCutOrCompletedByteExactly) {
  // `content` is the file before the open, `repaired` what the open must leave. A last line that
  // parses gets only its line feed, even after a carriage return. One that does not parse, be it
  // torn JSON, spaces or bytes that are not UTF-8, is cut back to the end of the line before. With
  // no line before it the file becomes empty and stays so.
  struct Case {
    std::string content;
    std::string repaired;
  } cases[] = {
      {kMetaLine + "\n" + R"({"kind":"done","ts":2,"sta)", kMetaLine + "\n"},
      {kMetaLine + "\n" + kDoneLine, kMetaLine + "\n" + kDoneLine + "\n"},
      {kDoneLine, kDoneLine + "\n"},
      {R"({"kind":"do)", ""},
      {kMetaLine + "\n" + "   ", kMetaLine + "\n"},
      {kMetaLine + "\n" + "\xff\xfe", kMetaLine + "\n"},
      {kMetaLine + "\n" + kDoneLine + "\r", kMetaLine + "\n" + kDoneLine + "\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.path() / "s.jsonl", c.content));
    auto log = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log) << c.content << ": " << log.error().message();
    EXPECT_EQ(*read_file(dir.path() / "s.jsonl"), c.repaired) << c.content;
    // The next record must start on a line of its own, directly after the repaired bytes.
    ASSERT_TRUE(append_record(**log, steer_rec("h", "next")));
    EXPECT_EQ(*read_file(dir.path() / "s.jsonl"),
              c.repaired + serialize_rec(steer_rec("h", "next")) + "\n");
  }
}

TEST(OpenSessionLog, CorruptCompleteLineIsNamedByNumberCountingBlankLines) {
  struct Case {
    std::string content;
    std::size_t line;
    std::string bad;
  } cases[] = {
      {kMetaLine + "\n\n   \n" + kDoneLine + "\n", 3, "   "},
      {"\n\n" + kMetaLine + "\nnot json\n" + kDoneLine, 4, "not json"},
      {kMetaLine + "\n" + R"({"kind":"done","ts":2})" + "\n", 2, R"({"kind":"done","ts":2})"},
      {kMetaLine + "\n\xef\xbb\xbf" + kDoneLine + "\n", 2, "\xef\xbb\xbf" + kDoneLine},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "s.jsonl";
    ASSERT_TRUE(write_file(path, c.content));
    auto log = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message(), "corrupt session log " + path.string() + " at complete line " +
                                         std::to_string(c.line) + ": " +
                                         parse_rec_bytes(c.bad).error().message() + "; " +
                                         not_a_record_advice(path, c.line));
    // The failure comes before any repair: the second case ends in a good record without its line
    // feed, and the open must not add one.
    EXPECT_EQ(*read_file(path), c.content);
    // The failed open released the lock.
    EXPECT_EQ(
        testing::run_child({"/usr/bin/flock", "-n", "-E", "7", (dir.path() / "s.lock").string(), "true"})
            .exit_code,
        0);
  }
}

// A transcript read in parts on several threads gives what one pass from
// the start gives, wherever the parts begin: every case is shifted a byte at
// a time under the part boundaries.
Result<TranscriptScan> scan_file(const std::filesystem::path& path, std::size_t part_bytes) {
  auto file = AppendFile::open(path);
  if (!file) return file.take_error();
  // The file goes in as a shared pointer because records with a stored text hold on to it and read
  // from it after the scan has returned.
  return scan_transcript(std::make_shared<AppendFile>(std::move(*file)), part_bytes);
}

TEST(ScanTranscript, PartsGiveWhatOnePassGives) {
  const std::string user = serialize_rec(Rec::User{.ts = 3, .text = "задача", .source = "cli"});
  // Between them the cases hold runs of empty lines, last lines without a line feed, two bad lines
  // of which the first must be reported, an incomplete record before the only meta, two metas with
  // different parents, and files with no record at all.
  const std::string cases[] = {
      kMetaLine + "\n" + user + "\n" + kDoneLine + "\n",
      "\n\n" + kMetaLine + "\n\n" + user + "\n\n\n" + kDoneLine + "\n\n",
      kMetaLine + "\n" + user + "\n" + kDoneLine,                // the last record without its line feed
      kMetaLine + "\n" + user + "\n" + kDoneLine.substr(0, 20),  // a torn last line
      kMetaLine + "\n" + user + "\nnot json\n" + kDoneLine + "\n" + "also bad\n",
      user + "\n" + user + "\n" + user + "\n" + R"({"kind":"done","ts":2})" + "\n" + kMetaLine + "\n",
      R"({"kind":"meta","ts":1,"model":"","parent":"second"})"
      "\n" +
          kMetaLine + "\n",
      "",
      "\n",
  };
  // Turns success and failure alike into one string, so a single comparison covers the corrupt
  // cases too. A scan that found no meta shows as "-".
  auto summary = [](const Result<TranscriptScan>& scan) {
    if (!scan) return "error: " + scan.error().message();
    std::string text;
    for (const Rec& r : scan->records) text += serialize_rec(r) + "\n";
    return text + fmt::format("parent {}, complete {}, tail [{}]", scan->first_meta_parent.value_or("-"),
                              scan->complete, scan->tail);
  };
  TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  for (const auto& base : cases) {
    for (std::size_t shift = 0; shift < 24; ++shift) {
      // Each added line feed is an empty line, so it moves the records against the part boundaries
      // and also raises the line number that an error has to give.
      const std::string content = std::string(shift, '\n') + base;
      SCOPED_TRACE(content);
      ASSERT_TRUE(write_file(path, content));
      // The size divided by SIZE_MAX is 0, which is raised to one part: this is the single pass
      // that the others are measured against.
      const std::string one_pass = summary(scan_file(path, SIZE_MAX));
      // The number of parts is the file size divided by this, held between 1 and 16. A file of 100
      // bytes gives 16 parts of 6 bytes for 1, with the last taking the rest, and two parts that
      // meet at byte 50 for 40. Small parts put several boundaries inside one line, so some parts
      // hold no line start at all.
      for (std::size_t part_bytes : {1, 5, 16, 40}) {
        EXPECT_EQ(summary(scan_file(path, part_bytes)), one_pass) << "parts of " << part_bytes;
      }
    }
  }
  // The single pass itself, against what the open of such a log reports.
  ASSERT_TRUE(write_file(path, cases[4]));
  auto scan = scan_file(path, 1);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message(), "corrupt session log " + path.string() + " at complete line 3: " +
                                        parse_rec_bytes("not json").error().message() + "; " +
                                        not_a_record_advice(path, 3));
}

TEST(ScanTranscript, LargeResultTextsStayInTheFileAndReadBackAsTheyWere) {
  // Escapes, Cyrillic and a length just at and just below the bound.
  const std::string large = "строка \"в кавычках\"\n\t" + std::string(kStoredTextBytes, 'r');
  const std::string at_bound(kStoredTextBytes, 'a');
  const std::string below(kStoredTextBytes - 1, 'b');
  const Rec records[] = {tool_result("c1", large), tool_result("c2", at_bound),
                         tool_result("c3", below)};
  std::string content = kMetaLine + "\n";
  // The empty line after each record must move the stored offsets and line numbers along without
  // adding a record.
  for (const Rec& r : records) content += serialize_rec(r) + "\n\n";
  TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  ASSERT_TRUE(write_file(path, content));
  std::string one_pass;
  for (std::size_t part_bytes : {SIZE_MAX, std::size_t{1}, std::size_t{700}, std::size_t{1500}}) {
    SCOPED_TRACE(part_bytes);
    auto scan = scan_file(path, part_bytes);
    ASSERT_TRUE(scan) << scan.error().message();
    ASSERT_EQ(scan->records.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
      const Body& body = scan->records[i + 1].get_if<Rec::ToolResult>()->body;
      const std::string& text = records[i].get_if<Rec::ToolResult>()->body.text;
      // The first two are at or above the bound and stay in the file; the third is one byte short
      // and is kept in memory. Record 0 is the meta, hence the `i + 1`.
      EXPECT_EQ(body.stored != nullptr, i < 2) << i;
      if (body.stored) {
        EXPECT_TRUE(body.text.empty()) << "the text is held in memory too";
      }
      // The size has to be right without the text in memory, so it was noted before the text was
      // dropped.
      EXPECT_EQ(body.size(), text.size()) << i;
      EXPECT_EQ(*body.read_text(), text) << i;
      // Where the text is kept must not show: a stored record equals the one built in memory and
      // serialises to the same bytes.
      EXPECT_EQ(scan->records[i + 1], records[i]) << i;
      EXPECT_EQ(serialize_rec(scan->records[i + 1]), serialize_rec(records[i])) << i;
    }
  }
}

TEST(SessionLogRecords, AStoredTextCutOrChangedUnderTheWriterIsNamedNotPassedOn) {
  const std::string text(4 * kStoredTextBytes, 'r');
  const std::string line = serialize_rec(tool_result("c1", text));
  // A good record of another kind with a text as long as the stored one, so the file still holds a
  // record at the stored place, only not the tool result that was there.
  const std::string other = serialize_rec(
      Rec::User{.ts = 3, .text = std::string(text.size(), 'u'), .source = "cli"});
  struct Case {
    std::string name;
    std::string after_open;  // the file's bytes put in place under the writer
    std::string error;
  };
  TempDir dir;
  const auto path = dir.path() / "s.jsonl";
  const Case cases[] = {
      {"cut", kMetaLine + "\n" + line.substr(0, 100), "строка 2 транскрипта "},
      {"another record", kMetaLine + "\n" + other.substr(0, line.size()) + "\n",
       "строка 2 транскрипта "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path, kMetaLine + "\n" + line + "\n"));
    auto log = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log) << log.error().message();
    // Record 1 follows the meta. The reference stays in use while the file changes below, which is
    // the point: it holds a place in the file and not the text.
    const Body& body = (*log)->records(std::cerr)[1].get_if<Rec::ToolResult>()->body;
    ASSERT_TRUE(body.stored);
    // Reading works before the change, so the failure further down is due to the change alone.
    EXPECT_EQ(*body.read_text(), text);
    // In place, as an editor writing over the same file would.
    {
      // Opening for both input and output keeps the old bytes and the same file, the one the log
      // has open. A new file put in its place would leave the log reading the old one.
      std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out << c.after_open;
    }
    // Writing fewer bytes does not shorten the file, so the cut case needs this to drop the rest
    // of the old line.
    if (c.name == "cut") std::filesystem::resize_file(path, c.after_open.size());
    auto read = body.read_text();
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(path.string()), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
  }
}

TEST(OpenSessionLog, CorruptLineAtOpenAgainstTheReadersNotice) {
  // Open counts every line; the reader counts non-blank lines only and is
  // silent about the last one.
  TempDir dir;
  auto path = dir.path() / "s.jsonl";
  const std::string content = kMetaLine + "\n\n  \nbroken\n" + kDoneLine + "\nlast broken\n";
  ASSERT_TRUE(write_file(path, content));
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_FALSE(log);
  EXPECT_NE(log.error().message().find("at complete line 3: "), std::string::npos);

  std::ostringstream notices;
  auto records = read_log_lines(path, notices);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  EXPECT_EQ(notices.str(), "[log] строка 2 пропущена: " + parse_rec("broken").error().message() + "\n");
}

TEST(AppendRecord, ThreadsWriteWholeLinesInTheirOwnOrder) {
  TempDir dir;
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log);
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Texts longer than a pipe buffer make an interleaving visible.
        ASSERT_TRUE(append_record(
            **log, steer_rec(std::to_string(t), std::to_string(i) + ":" + std::string(70000, 'y'))));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto content = *read_file(dir.path() / "s.jsonl");
  ASSERT_TRUE(content.ends_with("\n"));
  EXPECT_EQ(content.find("\r"), std::string::npos);
  // The number each thread must show next. Lines of different threads may mix in any order, but
  // within one thread the numbers in front of the colon have to rise by one without a gap.
  std::vector<int> next(kThreads, 0);
  std::size_t lines = 0;
  for (std::size_t start = 0; start < content.size(); ++lines) {
    auto end = content.find('\n', start);
    auto rec = parse_rec(std::string_view(content).substr(start, end - start));
    ASSERT_TRUE(rec) << rec.error().message();
    start = end + 1;
    // The loop header still counts the line, so the meta is part of the total below: 1 + 6 * 40 =
    // 241.
    if (lines == 0) continue;  // meta
    const auto* s = rec->get_if<Rec::Steer>();
    ASSERT_NE(s, nullptr);
    int t = std::stoi(s->from);
    EXPECT_EQ(s->text.substr(0, s->text.find(':')), std::to_string(next[t]++));
  }
  EXPECT_EQ(lines, 1u + kThreads * kEach);
}

TEST(AppendRecord, FailedWriteLeavesNoPartLineAndTheLogStaysUsable) {
  TempDir dir;
  // "File too large" is the system's text for EFBIG, a write past the allowed file size. The
  // helper prints the failure of its first append and then the success of its second.
  auto out = testing::run_child({kHelper, "full", dir.path().string(), "s", "1000"});
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out,
            "не удалось записать " + (dir.path() / "s.jsonl").string() + ": File too large\nok\n");
  auto log = open_session_log(dir.path(), "s", "", std::nullopt);
  ASSERT_TRUE(log) << log.error().message();
  auto records = read_log_lines((*log)->path(), std::cerr);
  ASSERT_TRUE(records);
  // The meta and the second steer. Any bytes left by the failed first append would have joined
  // with the second into one corrupt line, and the open above would have refused the file.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->at(1).get_if<Rec::Steer>()->text, "2:" + std::string(10, 'x'));
}

TEST(AppendRecord, WriterKilledMidAppendLosesAtMostTheLastRecord) {
  constexpr std::size_t kSize = 500000;
  // The delay before the kill grows by 100 microseconds a round, from none to 1.5 milliseconds, so
  // that the rounds hit different moments of an append.
  for (int round = 0; round < 16; ++round) {
    TempDir dir;
    std::uint64_t acked = 0;
    {
      testing::RunningChild writer({kHelper, "append", dir.path().string(), "s", std::to_string(kSize)});
      ASSERT_EQ(writer.read_line(), "acked 1");
      acked = 1;
      // The next append starts as the ack is printed; kill a little later
      // each round to land in its serialisation, its write or its flush.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 100);
      // Waits by spinning, since a sleep can easily last longer than the steps between the rounds.
      while (std::chrono::steady_clock::now() < until) {
      }
      // Lines printed before the death may still be unread, so the loop after it drains them to
      // find the last acknowledged number: "acked 12" without its first six characters is 12.
      writer.kill_and_wait();
      while (auto line = writer.read_line()) acked = std::stoull(line->substr(6));
    }
    auto log = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log) << "round " << round << ": " << log.error().message();
    std::ostringstream notices;
    auto records = read_log_lines((*log)->path(), notices);
    ASSERT_TRUE(records);
    EXPECT_EQ(notices.str(), "");
    // The lower bound is the meta and each acknowledged record. The upper bound allows one more,
    // written whole but not yet acknowledged: with 3 acknowledged, 4 or 5 records are right.
    ASSERT_GE(records->size(), 1u + acked) << "round " << round;
    ASSERT_LE(records->size(), 2u + acked) << "round " << round;
    for (std::size_t i = 1; i < records->size(); ++i) {
      const auto* s = records->at(i).get_if<Rec::Steer>();
      ASSERT_NE(s, nullptr);
      // The writer numbers its records by time and text, so a lost or repeated one in the middle
      // shows here even when the count is right.
      EXPECT_EQ(s->ts, i);
      EXPECT_EQ(s->text, std::to_string(i) + ":" + std::string(kSize, 'x'));
    }
    EXPECT_TRUE(read_file((*log)->path())->ends_with("\n"));
  }
}

TEST(OpenSessionLog, RepairsACrashAtEveryByteOfTheLastAppend) {
  TempDir dir;
  std::string full;
  {
    auto log = open_session_log(dir.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log);
    ASSERT_TRUE(append_record(**log, steer_rec("h", "один")));
    ASSERT_TRUE(append_record(**log, steer_rec("h", "два \"в кавычках\"")));
    full = *read_file((*log)->path());
  }
  // The search starts before the final line feed, so it finds the one that ends the line before;
  // the last record begins right after it.
  std::size_t last_start = full.rfind('\n', full.size() - 2) + 1;
  // From nothing of the last record up to all of it but its line feed. On the way the cuts also
  // fall inside Cyrillic letters and escapes, which leaves tails that are not UTF-8 or not JSON.
  for (std::size_t cut = last_start; cut < full.size(); ++cut) {
    TempDir crash;
    ASSERT_TRUE(write_file(crash.path() / "s.jsonl", full.substr(0, cut)));
    auto log = open_session_log(crash.path(), "s", "", std::nullopt);
    ASSERT_TRUE(log) << cut << ": " << log.error().message();
    // Only a record that lacks nothing but its line feed survives.
    std::string expected = cut == full.size() - 1 ? full : full.substr(0, last_start);
    EXPECT_EQ(*read_file(crash.path() / "s.jsonl"), expected) << cut;
  }
}

// Two sessions started in one second by processes with the same pid (a
// restarted container) get ids of their own; a taken id, even an empty
// transcript of it, advances, and so does the one to avoid.
TEST(CreateSessionLog, ATakenIdAdvancesAndEveryCreatorGetsItsOwnTranscript) {
  TempDir dir;
  auto sessions = dir.path() / "sessions";
  ASSERT_TRUE(make_directories(sessions));
  ASSERT_TRUE(write_file(sessions / "1000-7.jsonl", ""));
  // 1000-7 is taken by the empty file and 1001-7 is the id to avoid, so the number moves on to
  // 1002.
  auto first = create_session_log_at(sessions, 1000, 7, "1001-7", "par", std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->id(), "1002-7");
  EXPECT_EQ((*first)->parent(), "par");
  // The empty transcript is not adopted, although opening its id with open_session_log would start
  // a log in it.
  EXPECT_EQ(*read_file(sessions / "1000-7.jsonl"), "");

  constexpr int kCreators = 10;
  // One slot for each thread, read only after the joins, so the vector needs no lock. It also
  // keeps all the logs open until the end of the test.
  std::vector<std::unique_ptr<SessionLog>> logs(kCreators);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      // All the threads start from the same time and pid, so they compete for the same ids, and a
      // loser has to move on and not share the winner's file.
      auto log = create_session_log_at(sessions, 1000, 7, "", "", std::nullopt);
      if (log) logs[i] = std::move(*log);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& log : logs) {
    ASSERT_NE(log, nullptr);
    ids.insert(log->id());
    auto records = read_log_lines(log->path(), std::cerr);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u) << log->id();
    EXPECT_NE((*records)[0].get_if<Rec::Meta>(), nullptr);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCreators));
  EXPECT_FALSE(ids.contains("1000-7"));
  EXPECT_FALSE(ids.contains("1002-7"));
}

// Transcripts that are not what they seem: nothing is followed, truncated or
// created through a link, nothing waits on a FIFO, and the error says why.
TEST(OpenSessionLog, LinksFifosAndDirectoriesInPlaceOfTheLogAreRefused) {
  TempDir dir;
  auto sessions = dir.path() / "sessions";
  ASSERT_TRUE(make_directories(sessions));
  const auto outside = dir.path() / "outside.txt";
  // No line feed, so an open that followed the link would take this for a torn last line and cut
  // it away; the unchanged bytes at the end show that it did not.
  const std::string torn = "precious data without a line feed";
  ASSERT_TRUE(write_file(outside, torn));
  std::filesystem::create_symlink(outside, sessions / "link.jsonl");
  // Creating a file through a link without a target would make the target, which is checked at the
  // end.
  std::filesystem::create_symlink(dir.path() / "nowhere.txt", sessions / "dangling.jsonl");
  // Opening a FIFO to read waits for a writer by default, and none comes here, so an open without
  // care for that would hang the test.
  ASSERT_EQ(::mkfifo((sessions / "fifo.jsonl").c_str(), 0600), 0);
  ASSERT_TRUE(make_directories(sessions / "dir.jsonl"));
  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {"link", "символическая ссылка — через ссылки не открываю"},
      {"dangling", "символическая ссылка — через ссылки не открываю"},
      {"fifo", "не обычный файл (каталог, канал или устройство) — не открываю"},
      {"dir", "не обычный файл (каталог, канал или устройство) — не открываю"},
  };
  for (const auto& c : cases) {
    const auto path = sessions / (c.id + ".jsonl");
    auto log = open_session_log(sessions, c.id, "", std::nullopt);
    ASSERT_FALSE(log) << c.id;
    EXPECT_EQ(log.error().message(), path.string() + ": " + c.message);
    // For the directory only the open's refusal is checked; the readers are held to the links and
    // the FIFO.
    if (c.id != "dir") {
      auto read = read_log_lines(path, std::cerr);
      ASSERT_FALSE(read) << c.id;
      EXPECT_EQ(read.error().message(), path.string() + ": " + c.message);
      auto first = parse_log_records(path, 3);
      ASSERT_FALSE(first) << c.id;
    }
  }
  EXPECT_EQ(*read_file(outside), torn);
  EXPECT_FALSE(path_exists(dir.path() / "nowhere.txt"));
  // A link in place of the lock file is not created through either.
  std::filesystem::create_symlink(dir.path() / "lock-target", sessions / "s.lock");
  // The transcript of this id is not there yet and could be created, so only the link at the
  // lock's path can make the open fail.
  EXPECT_FALSE(open_session_log(sessions, "s", "", std::nullopt));
  EXPECT_FALSE(path_exists(dir.path() / "lock-target"));
}

}  // namespace
}  // namespace brelk
