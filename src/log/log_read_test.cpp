/*
 * Checks the transcript readers against real files in a temporary directory. Most tests write a
 * log, read it back with a string stream for notices, and compare the records in serialized form
 * together with the exact notice text. They cover listing ids, which bad lines are reported,
 * passed over or fail the read, the line limit of parse_log_records, and prefix expansion with its
 * fallbacks and depth limit. The last test goes through an open SessionLog instead of a record
 * list built by the caller.
 */
#include "log/log_read.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Everything but the text is fixed, so two user records serialize alike exactly when their texts
// are equal.
Rec user_rec(std::string text) {
  Rec::User u;
  u.ts = 3;
  u.text = std::move(text);
  u.source = "cli";
  return u;
}

Rec meta_rec(std::string parent = "") {
  Rec::Meta m;
  m.ts = 1;
  m.parent = std::move(parent);
  return m;
}

Rec replay(std::string session, std::uint64_t lines) {
  Rec::Replay r;
  r.ts = 2;
  r.session = std::move(session);
  r.lines = lines;
  return r;
}

// Records are compared through this text, which also makes a failed expectation print readable
// lines.
std::string lines_of(const std::vector<Rec>& records) {
  std::string out;
  for (const auto& r : records) out += serialize_rec(r) + "\n";
  return out;
}

// Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper, and the
// calling test goes on.
void write_log(const std::filesystem::path& path, const std::vector<Rec>& records) {
  ASSERT_TRUE(write_file(path, lines_of(records)));
}

// The extension match is case-sensitive and strips only the last part, so "x.y.jsonl" gives "x.y".
// A bare ".jsonl" has no id, and the "\xff" name is dropped because it is not UTF-8. The directory
// "dir.jsonl" does count.
TEST(ListSessionIds, KeepsOnlyTheExactJsonlExtensionSorted) {
  TempDir dir;
  for (const char* name :
       {"b.jsonl", "a.jsonl", "b.JSONL", ".jsonl", "c.jsonl.tmp", "d.lock", "x.y.jsonl", "\xff.jsonl"}) {
    ASSERT_TRUE(write_file(dir.path() / name, ""));
  }
  ASSERT_TRUE(make_directories(dir.path() / "dir.jsonl"));
  EXPECT_EQ(list_session_ids(dir.path()), (std::vector<std::string>{"a", "b", "dir", "x.y"}));
  EXPECT_TRUE(list_session_ids(dir.path() / "missing").empty());
  // Listing a path that is a plain file gives an empty list, just like a missing directory.
  EXPECT_TRUE(list_session_ids(dir.path() / "a.jsonl").empty());
}

TEST(ReadLogLines, SkipsBadLinesWithNoticesExceptTheLast) {
  TempDir dir;
  auto path = dir.path() / "s.jsonl";
  const std::string a = serialize_rec(user_rec("a")), b = serialize_rec(user_rec("b"));
  // `notices` is the whole expected output, so an extra notice fails a case just as a missing one
  // does.
  struct Case {
    std::string content;
    std::size_t records;
    std::string notices;
  } cases[] = {
      {a + "\n\n \t \nbad\r\n" + b + "\n", 2,
       "[log] строка 2 пропущена: " + parse_rec("bad").error().message() + "\n"},
      {a + "\r\n" + b + "\nbad\n\n  \n", 2, ""},
      {a + "\n" + b + "\n" + R"({"kind":"user","ts":)", 2, ""},
      {a + "\n" + b, 2, ""},
      {a + "\n" + "\xff\xfe", 1, ""},
      {"\xff", 0, ""},
      {"", 0, ""},
      {"x\ny\n" + a + "\n", 1,
       "[log] строка 1 пропущена: " + parse_rec("x").error().message() + "\n" +
           "[log] строка 2 пропущена: " + parse_rec("y").error().message() + "\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(path, c.content));
    std::ostringstream notices;
    auto records = read_log_lines(path, notices);
    ASSERT_TRUE(records) << c.content;
    EXPECT_EQ(records->size(), c.records) << c.content;
    EXPECT_EQ(notices.str(), c.notices) << c.content;
  }
}

TEST(ReadLogLines, MissingFileIsEmptyAndACompleteNonUtf8LineFails) {
  TempDir dir;
  std::ostringstream notices;
  auto none = read_log_lines(dir.path() / "missing.jsonl", notices);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto path = dir.path() / "s.jsonl";
  // In the second input the lone 0xC3 starts a sequence that never continues. Its line is
  // complete, so the read fails even though a good record stands before it and another line
  // follows.
  for (std::string content : {std::string("\xff\n"), serialize_rec(user_rec("a")) + "\n\xc3\n{}"}) {
    ASSERT_TRUE(write_file(path, content));
    auto failed = read_log_lines(path, notices);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "файл не в кодировке UTF-8");
  }
  // The UTF-8 check covers the lines before any is parsed, so a failed read has written no
  // notices.
  EXPECT_EQ(notices.str(), "");
  // A directory is an error, unlike a missing file, which reads as an empty log.
  EXPECT_FALSE(read_log_lines(dir.path(), notices));
}

// A transcript as stored over time: every kind in today's form, older forms
// (array lines, members added since left out), kinds this program does not
// know, and a torn last line. Each line reads as the same record, or is
// passed over with the same notice, however the kinds are declared.
TEST(ReadLogLines, AStoredTranscriptOfEveryKindOldAndUnknownReadsTheSame) {
  const std::string stored =
      R"({"kind":"meta","ts":1765700000,"model":"","parent":"","surface":"web","title":"Заголовок"})"
      "\n"
      R"({"kind":"meta","ts":1765700000,"model":""})"
      "\n"
      R"({"kind":"system","ts":1765700001,"text":"Ты — агент."})"
      "\n"
      R"({"kind":"replay","ts":1765700002,"session":"1765699000-4242","lines":17})"
      "\n"
      R"(["replay"])"
      "\n"
      R"({"kind":"user","ts":1765700003,"text":"сделай","source":"surface","parts":[{"kind":"image","path":"a.png","mime":"image/png","bytes":1,"width":2,"height":3}]})"
      "\n"
      R"({"source":"cli","text":"старая","ts":1765700003,"kind":"user"})"
      "\n"
      R"({"kind":"assistant","ts":1765700004,"text":"да","tool_calls":[{"id":"c1","name":"run","args":"{}"}],"reasoning":"план","reasoning_field":"reasoning_content"})"
      "\n"
      R"(["assistant",7,null,[["i","n","{"]]])"
      "\n"
      R"({"kind":"tool_result","ts":1765700005,"call_id":"c1","tool":"run","argv":["ls"],"exit":124,"bytes":5,"ms":30000,"body":{"t":"inline","text":"a"},"parts":[]})"
      "\n"
      R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":["inline","x"]})"
      "\n"
      R"({"kind":"usage","ts":1765700006,"model":"m/x","in_tok":1000,"cached_tok":200,"out_tok":30,"cost_micro":1,"upstream_id":"gen-1","fingerprint":"fp","finish_reason":"stop","reason_tok":7,"encrypted_reasoning":true,"est_tok":950})"
      "\n"
      R"({"kind":"usage","ts":1,"in_tok":1,"cached_tok":0,"out_tok":2,"cost_micro":3})"
      "\n"
      R"({"kind":"ctx","ts":1765700007,"action":"clear","elided":2,"freed_bytes":4096,"cleared":{"b1":"[скрыто]","a2":"[скрыто]"}})"
      "\n"
      R"({"kind":"ctx","ts":1,"action":"auto","elided":0,"freed_bytes":0})"
      "\n"
      R"({"kind":"recall","ts":1765700008,"text":"факт"})"
      "\n"
      R"({"kind":"context_notice","ts":1765700009,"text":"accepted"})"
      "\n"
      R"({"kind":"context_revision","ts":1765700010,"anchor":3,"digest":"fnv64:09612b07b5ecb5a5","messages":[{"role":"user","content":"x"}]})"
      "\n"
      R"({"kind":"steer","ts":1765700011,"from":"human","via":"steer","text":"стоп"})"
      "\n"
      R"({"kind":"compaction","ts":1765700012,"text":"kind from elsewhere"})"
      "\n"
      R"({"kind":"Started","ts":1,"pid":2})"
      "\n"
      R"({"kind":"started","ts":1765700000,"pid":4242})"
      "\n"
      R"(["done",1765700312,"ok",3])"
      "\n"
      R"({"kind":"review","ts":1765700400,"review_id":"1765699000-4242-review","turns":21,"text":"саморевью · 21 ход"})"
      "\n"
      R"({"kind":"review","ts":1,"review_id":"r"})"
      "\n"
      R"({"kind":"done","ts":1765700313,"status":"ok")";
  // The 23 records left of the 26 lines, in the form serialize_rec writes. Members missing from
  // the input come back with defaults, such as "parent":"" or "turns":0. Array lines are read by
  // position, so 7 becomes the ts of the second assistant record. Keys inside `cleared` and
  // `messages` come out sorted: b1, a2 turns into a2, b1.
  const std::string read_back =
      R"({"kind":"meta","ts":1765700000,"model":"","parent":"","surface":"web","title":"Заголовок"})"
      "\n"
      R"({"kind":"meta","ts":1765700000,"model":"","parent":""})"
      "\n"
      R"({"kind":"system","ts":1765700001,"text":"Ты — агент."})"
      "\n"
      R"({"kind":"replay","ts":1765700002,"session":"1765699000-4242","lines":17})"
      "\n"
      R"({"kind":"replay","ts":0,"session":"","lines":0})"
      "\n"
      R"({"kind":"user","ts":1765700003,"text":"сделай","source":"surface","parts":[{"kind":"image","path":"a.png","mime":"image/png","bytes":1,"width":2,"height":3}]})"
      "\n"
      R"({"kind":"user","ts":1765700003,"text":"старая","source":"cli","parts":[]})"
      "\n"
      R"({"kind":"assistant","ts":1765700004,"text":"да","tool_calls":[{"id":"c1","name":"run","args":"{}"}],"reasoning":"план","reasoning_field":"reasoning_content"})"
      "\n"
      R"({"kind":"assistant","ts":7,"text":null,"tool_calls":[{"id":"i","name":"n","args":"{"}],"reasoning":null})"
      "\n"
      R"({"kind":"tool_result","ts":1765700005,"call_id":"c1","tool":"run","argv":["ls"],"exit":124,"bytes":5,"ms":30000,"body":{"t":"inline","text":"a"},"parts":[]})"
      "\n"
      R"({"kind":"tool_result","ts":1,"call_id":"c","tool":"t","argv":[],"exit":0,"bytes":0,"ms":0,"body":{"t":"inline","text":"x"},"parts":[]})"
      "\n"
      R"({"kind":"usage","ts":1765700006,"model":"m/x","in_tok":1000,"cached_tok":200,"out_tok":30,"cost_micro":1,"upstream_id":"gen-1","fingerprint":"fp","finish_reason":"stop","reason_tok":7,"encrypted_reasoning":true,"est_tok":950})"
      "\n"
      R"({"kind":"usage","ts":1,"model":"","in_tok":1,"cached_tok":0,"out_tok":2,"cost_micro":3,"upstream_id":"","fingerprint":"","finish_reason":"","reason_tok":0,"encrypted_reasoning":false,"est_tok":0})"
      "\n"
      R"({"kind":"ctx","ts":1765700007,"action":"clear","elided":2,"freed_bytes":4096,"cleared":{"a2":"[скрыто]","b1":"[скрыто]"}})"
      "\n"
      R"({"kind":"ctx","ts":1,"action":"auto","elided":0,"freed_bytes":0,"cleared":{}})"
      "\n"
      R"({"kind":"recall","ts":1765700008,"text":"факт"})"
      "\n"
      R"({"kind":"context_notice","ts":1765700009,"text":"accepted"})"
      "\n"
      R"({"kind":"context_revision","ts":1765700010,"anchor":3,"digest":"fnv64:09612b07b5ecb5a5","messages":[{"content":"x","role":"user"}]})"
      "\n"
      R"({"kind":"steer","ts":1765700011,"from":"human","via":"steer","text":"стоп"})"
      "\n"
      R"({"kind":"started","ts":1765700000,"pid":4242})"
      "\n"
      R"({"kind":"done","ts":1765700312,"status":"ok","turns":3})"
      "\n"
      R"({"kind":"review","ts":1765700400,"review_id":"1765699000-4242-review","turns":21,"text":"саморевью · 21 ход"})"
      "\n"
      R"({"kind":"review","ts":1,"review_id":"r","turns":0,"text":""})"
      "\n";
  const std::string kinds =
      "one of `meta`, `system`, `replay`, `user`, `assistant`, `tool_result`, `usage`, `ctx`, `recall`, "
      "`context_notice`, `context_revision`, `steer`, `started`, `done`, `review`";
  const std::string notices_expected =
      "[log] строка 20 пропущена: unknown variant `compaction`, expected " + kinds +
      " at line 1 column 20\n" + "[log] строка 21 пропущена: unknown variant `Started`, expected " +
      kinds + " at line 1 column 17\n";

  TempDir dir;
  auto path = dir.path() / "s.jsonl";
  ASSERT_TRUE(write_file(path, stored));
  std::ostringstream notices;
  auto records = read_log_lines(path, notices);
  ASSERT_TRUE(records);
  EXPECT_EQ(lines_of(*records), read_back);
  EXPECT_EQ(notices.str(), notices_expected);
  // The object form and the array form of `assistant` both count as turns.
  EXPECT_EQ(count_turns(*records), 2u);
  // The limit of 30 exceeds the 26 lines, so both readers must agree on the whole file.
  auto first = parse_log_records(path, 30);
  ASSERT_TRUE(first);
  EXPECT_EQ(lines_of(*first), read_back);
}

TEST(ParseLogRecords, ReadsOnlyTheFirstPhysicalLinesSilently) {
  TempDir dir;
  auto path = dir.path() / "s.jsonl";
  const std::string a = serialize_rec(user_rec("a")), c = serialize_rec(user_rec("c"));
  // A line past the limit that is not UTF-8 is never looked at.
  ASSERT_TRUE(write_file(path, a + "\nbroken\n" + c + "\n" + a + "\n\xff\n"));
  // The limit counts physical lines: "broken" takes the second place and yields nothing, so three
  // lines give two records.
  auto three = parse_log_records(path, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(lines_of(*three), a + "\n" + c + "\n");

  // The empty first line uses up one of the two, leaving room for `a` only. With a limit of 10 the
  // unterminated `c` is read too, since it parses.
  ASSERT_TRUE(write_file(path, "\n" + a + "\n" + c));
  EXPECT_EQ(lines_of(*parse_log_records(path, 2)), a + "\n");
  EXPECT_EQ(lines_of(*parse_log_records(path, 10)), a + "\n" + c + "\n");
  EXPECT_TRUE(parse_log_records(path, 0)->empty());
  EXPECT_TRUE(parse_log_records(dir.path() / "missing.jsonl", 3)->empty());

  // Within the limit a complete line that is not UTF-8 fails the read. The same byte without a
  // line feed is taken for a torn line and passed over.
  ASSERT_TRUE(write_file(path, a + "\n\xff\n"));
  EXPECT_FALSE(parse_log_records(path, 2));
  ASSERT_TRUE(write_file(path, a + "\n\xff"));
  EXPECT_EQ(lines_of(*parse_log_records(path, 2)), a + "\n");
}

TEST(ReadSessionLog, ExpandsAReviewLogFromItsPrefix) {
  TempDir dir;
  const Rec A = user_rec("A"), B = user_rec("B"), C = user_rec("C"), D = user_rec("D"),
            X = user_rec("X"), Y = user_rec("Y"), M = meta_rec("m");
  write_log(dir.path() / "S.jsonl", {A, B, C, D});
  // `expected` shows what happens to the log's own first record M: it gives way to the prefix when
  // that expands, and stays when the prefix is left out.
  struct Case {
    std::string prefix;
    std::uint64_t lines;
    std::vector<Rec> expected;
    std::string notices;
  } cases[] = {
      {"S", 3, {A, B, C, X, Y}, ""},
      {"S", 0, {X, Y}, ""},
      {"S", 99, {A, B, C, D, X, Y}, ""},
      {"missing", 3, {M, X, Y}, "[log] префикс `missing` не раскрыт — читаю лог без него\n"},
      {"sub", 3, {M, X, Y}, "[log] префикс `sub` не раскрыт — читаю лог без него\n"},
  };
  // Here sub.jsonl exists but is a directory, so it must be treated like a missing prefix.
  ASSERT_TRUE(make_directories(dir.path() / "sub.jsonl"));
  for (const auto& c : cases) {
    std::ostringstream notices;
    auto got = read_session_log({M, replay(c.prefix, c.lines), X, Y}, dir.path(), 0, notices);
    EXPECT_EQ(lines_of(got), lines_of(c.expected)) << c.prefix << " " << c.lines;
    EXPECT_EQ(notices.str(), c.notices);
  }
}

// The prefix id is read from the file: one that leaves the sessions
// directory names no transcript, even when a file is there.
TEST(ReadSessionLog, APrefixIdThatIsNoPlainNameIsNotFollowed) {
  TempDir dir;
  // The sessions directory sits one level down, so that "../outside" points from it to a log that
  // really exists.
  const auto sessions = dir.path() / "sessions";
  ASSERT_TRUE(make_directories(sessions));
  write_log(dir.path() / "outside.jsonl", {user_rec("чужое")});
  const Rec M = meta_rec(), X = user_rec("X");
  // One id climbs out of the directory and the other is an absolute path. If either were followed,
  // the foreign record would replace M in the result.
  for (const std::string& prefix : {std::string("../outside"), (dir.path() / "outside").string()}) {
    std::ostringstream notices;
    auto got = read_session_log({M, replay(prefix, 5), X}, sessions, 0, notices);
    EXPECT_EQ(lines_of(got), lines_of({M, X})) << prefix;
    EXPECT_EQ(notices.str(), "[log] префикс `" + prefix + "` не раскрыт — читаю лог без него\n");
  }
}

TEST(ReadSessionLog, LeavesLogsWithoutAUsablePrefixAlone) {
  TempDir dir;
  const Rec M = meta_rec(), X = user_rec("X");
  // A replay record counts only in second place and with a session name. First, third or nameless,
  // it stays in the list as an ordinary record.
  std::vector<std::vector<Rec>> unchanged = {
      {}, {M}, {M, X}, {replay("S", 1), M}, {M, replay("", 4), X}, {M, X, replay("S", 1)}};
  // The named log exists, so an expansion made by mistake would show up as an extra A.
  write_log(dir.path() / "S.jsonl", {user_rec("A")});
  for (const auto& records : unchanged) {
    std::ostringstream notices;
    EXPECT_EQ(lines_of(read_session_log(records, dir.path(), 0, notices)), lines_of(records));
    EXPECT_EQ(notices.str(), "");
  }
}

TEST(ReadSessionLog, SelfReferencingChainStopsAtDepthEightWithBothNoticesOnce) {
  TempDir dir;
  const Rec M = meta_rec(), X = user_rec("X");
  // The log names itself, so only the depth limit ends the expansion.
  write_log(dir.path() / "loop.jsonl", {M, replay("loop", 3), X});
  std::ostringstream notices;
  auto records = read_log_lines(dir.path() / "loop.jsonl", notices);
  ASSERT_TRUE(records);
  auto got = read_session_log(std::move(*records), dir.path(), 0, notices);
  // Depth 8 reads [M, X]; every level above keeps 3 and adds its own X.
  EXPECT_EQ(lines_of(got), lines_of({M, X, X, X}));
  // Both notices come from depth 8 alone, the deeper one first. The levels above expand
  // successfully and write none.
  EXPECT_EQ(notices.str(),
            "[log] префикс `loop` вложен глубже 8 — читаю лог без него\n"
            "[log] префикс `loop` не раскрыт — читаю лог без него\n");

  std::ostringstream deep;
  // Starting at depth 8 goes straight to the fallback, with the same two notices.
  EXPECT_EQ(lines_of(read_session_log({M, replay("loop", 3), X}, dir.path(), 8, deep)),
            lines_of({M, X}));
  EXPECT_EQ(deep.str(), notices.str());
}

TEST(ReadSessionLog, ChainOfPrefixesExpandsEachLevel) {
  TempDir dir;
  const Rec A = user_rec("A"), B = user_rec("B"), C = user_rec("C"), D = user_rec("D"), M = meta_rec();
  write_log(dir.path() / "one.jsonl", {A, B});
  write_log(dir.path() / "two.jsonl", {M, replay("one", 2), C});
  std::ostringstream notices;
  // Log "two" first expands to [A, B, C], is then cut to its first 2 records, and D follows.
  auto got = read_session_log({M, replay("two", 2), D}, dir.path(), 0, notices);
  EXPECT_EQ(lines_of(got), lines_of({A, B, D}));
  EXPECT_EQ(notices.str(), "");
}

TEST(LoadSessionRecords, ReadsTheOpenLogWithItsPrefix) {
  TempDir dir;
  write_log(dir.path() / "S.jsonl", {user_rec("A"), user_rec("B")});
  // The log on disk holds only its first record and the replay record; X is appended through the
  // open log.
  write_log(dir.path() / "S-review.jsonl", {meta_rec(), replay("S", 1)});
  auto log = open_session_log(dir.path(), "S-review", "", std::nullopt);
  ASSERT_TRUE(log);
  ASSERT_TRUE(append_record(**log, user_rec("X")));
  std::ostringstream notices;
  auto records = load_session_records(**log, notices);
  ASSERT_TRUE(records);
  // The limit of 1 keeps A and leaves out B, and the meta record gives way to the prefix.
  EXPECT_EQ(lines_of(*records), lines_of({user_rec("A"), user_rec("X")}));
  EXPECT_EQ(notices.str(), "");
}

}  // namespace
}  // namespace brelk
