/*
 * Checks how a session's facts are read from a transcript on disk and kept in a cache. Cases write
 * records into a temporary directory, read them through read_session_facts and compare the facts.
 * Quick reads look at the first and last 64 KiB and may add a byte scan, so lines of 70000
 * characters serve to push records out of a slice. A cache entry is matched by size and
 * modification time, so a case that rewrites a cached file sets that time itself.
 */
#include "log/session_facts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;

TEST(SessionFacts, MissingTranscriptHasNothing) {
  TempDir dir;
  auto f = read_session_facts(dir.path() / "none.jsonl", false);
  EXPECT_EQ(f, SessionFacts{});
}

TEST(SessionFacts, TitleCutRules) {
  struct Case {
    std::string text;
    std::optional<std::string> title;
  };
  const std::string long_word(70, 'x');
  // Nine words join to only 39 characters after the eighth, yet the ninth was left out, hence the
  // ellipsis. Sixty a's, a space and ten b's make 71 characters, so joining stops before c and the
  // cut keeps 64: the a's, the space and three b's. A no-break space is white space and makes no
  // word.
  const Case cases[] = {
      {"one two three four five six seven eight nine", "one two three four five six seven eight…"},
      {"  один\n два\tтри ", "один два три"},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {long_word, std::string(64, 'x') + "…"},
      {std::string(60, 'a') + " bbbbbbbbbb c", std::string(60, 'a') + " bbb…"},
      {" \u00a0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_text(c.text), c.title) << c.text;
}

TEST(SessionFacts, MetaFactsTakeTheFirstNonBlankValueTrimmed) {
  TempDir dir;
  auto p = dir.path() / "s.jsonl";
  // A blank value does not claim its fact, so the second meta supplies the title, trimmed. A fact
  // once set stays, so nothing is taken from the third meta.
  write_transcript(p, {meta("", "   ", std::nullopt), meta(" 1-2 ", " Заголовок ", "web", " m1 "),
                       meta("9-9", "другой", "tui", "m2"), user("текст")});
  auto f = read_session_facts(p, false);
  EXPECT_EQ(f.title, "Заголовок");
  EXPECT_EQ(f.surface, "web");
  EXPECT_EQ(f.parent, "1-2");
  EXPECT_EQ(f.model, "m1");
  EXPECT_TRUE(f.has_input);
  EXPECT_FALSE(f.summary);
}

TEST(SessionFacts, TitleFromTheFirstUserOrSteerTextWithWords) {
  TempDir dir;
  auto p = dir.path() / "s.jsonl";
  write_transcript(p, {meta(), user(""), steer("поправь тесты"), user("позже")});
  auto f = read_session_facts(p, false);
  EXPECT_EQ(f.title, "поправь тесты");
  EXPECT_EQ(f.surface, std::nullopt);
  EXPECT_EQ(f.parent, std::nullopt);
}

TEST(SessionFacts, ModelFromTheLatestUsageInTheTail) {
  TempDir dir;
  auto p = dir.path() / "s.jsonl";
  // The tail is searched from its last line backwards. The unfinished record names a model but
  // does not parse, and the blank name trims to nothing, so both are passed over.
  write_transcript(p, {meta(), user("x"), usage("first"), usage("second"), usage("   ")},
                   R"({"kind":"usage","model":"half)");
  EXPECT_EQ(read_session_facts(p, false).model, "second");

  // Only the last 64 KiB are looked at.
  auto q = dir.path() / "q.jsonl";
  // The long text fills the whole 65536-byte tail. The early usage is still in the head, but there
  // only meta records give a model.
  write_transcript(
      q, {meta(), user("x"), usage("early"), Rec::System{.ts = 1, .text = std::string(70000, 'y')}});
  EXPECT_EQ(read_session_facts(q, false).model, std::nullopt);

  // A meta model wins over usage.
  auto r = dir.path() / "r.jsonl";
  write_transcript(r, {meta("", std::nullopt, std::nullopt, "from-meta"), usage("late")});
  EXPECT_EQ(read_session_facts(r, false).model, "from-meta");
}

TEST(SessionFacts, InputBeyondTheHeadIsFoundByTheByteScan) {
  TempDir dir;
  // Longer than the 65536-byte head, so this line is cut there and never parsed, and records after
  // it are out of the head's reach.
  Rec big = Rec::System{.ts = 1, .text = std::string(70000, 'z')};
  auto p = dir.path() / "compact.jsonl";
  write_transcript(p, {meta(), big, user("поздно")});
  auto f = read_session_facts(p, false);
  EXPECT_TRUE(f.has_input);
  // The head ended at the cut long line: no title from the late user text.
  EXPECT_EQ(f.title, std::nullopt);

  auto q = dir.path() / "spaced.jsonl";
  // The scan compares bytes without parsing, so the space after the colon prevents a match. The
  // long record comes first to keep this one out of the head.
  write_transcript(q, {big},
                   R"({"kind": "user","ts":1,"text":"x","source":"cli"})"
                   "\n");
  EXPECT_FALSE(read_session_facts(q, false).has_input);

  auto r = dir.path() / "none.jsonl";
  write_transcript(r, {meta(), big, answer("ответ")});
  EXPECT_FALSE(read_session_facts(r, false).has_input);
}

TEST(SessionFacts, HeadStopsAtTheFirstBadLine) {
  TempDir dir;
  auto p = dir.path() / "s.jsonl";
  // Head parsing ends at the bad line instead of skipping it, so the title in the later meta is
  // not used. The byte scan runs past it.
  write_transcript(p, {meta()}, "not json\n" + lines_of({meta("", "поздний"), user("слово")}));
  auto f = read_session_facts(p, false);
  EXPECT_EQ(f.title, std::nullopt);
  EXPECT_TRUE(f.has_input);  // by the byte scan
}

TEST(SessionFacts, CacheSeesAnAppendAndASameSizeRewrite) {
  TempDir dir;
  SessionFactsCache cache;
  auto p = dir.path() / "s.jsonl";
  write_transcript(p, {meta("", "aaaa")});
  set_mtime(p, 1700000000, 100);
  EXPECT_EQ(read_session_facts(p, false, &cache).title, "aaaa");

  // Same size, same time to the nanosecond: the cached facts stand.
  write_transcript(p, {meta("", "bbbb")});
  set_mtime(p, 1700000000, 100);
  EXPECT_EQ(read_session_facts(p, false, &cache).title, "aaaa");

  // The same second, another nanosecond.
  set_mtime(p, 1700000000, 200);
  EXPECT_EQ(read_session_facts(p, false, &cache).title, "bbbb");

  // An append within the same second changes the size.
  ASSERT_FALSE(read_session_facts(p, false, &cache).has_input);
  write_transcript(p, {meta("", "bbbb"), user("x")});
  set_mtime(p, 1700000000, 200);
  EXPECT_TRUE(read_session_facts(p, false, &cache).has_input);
}

// What a listing did not find is forgotten: a transcript made again under
// the same name, size and time reads as it is now, while one the listing
// found keeps what was cached for it.
TEST(SessionFacts, TranscriptsAListingDidNotFindAreForgotten) {
  TempDir dir;
  SessionFactsCache cache;
  const auto gone = dir.path() / "gone.jsonl";
  const auto kept = dir.path() / "kept.jsonl";
  for (const auto& p : {gone, kept}) {
    write_transcript(p, {meta("", "aaaa")});
    set_mtime(p, 1700000000, 100);
    ASSERT_EQ(read_session_facts(p, false, &cache).title, "aaaa");
  }
  std::filesystem::remove(gone);
  cache.forget_absent(dir.path(), {kept});
  // Both files get the size and time their old entries were stored under. A kept entry therefore
  // still answers with the old title, which tells it from a dropped one.
  for (const auto& p : {gone, kept}) {
    write_transcript(p, {meta("", "bbbb")});
    set_mtime(p, 1700000000, 100);
  }
  EXPECT_EQ(read_session_facts(gone, false, &cache).title, "bbbb");
  EXPECT_EQ(read_session_facts(kept, false, &cache).title, "aaaa");
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

using namespace brelk::testing;

TEST(SessionFactsSummary, MissingTranscriptStillHasASummary) {
  TempDir dir;
  // Asking for a summary sets one even when the file cannot be read: it is empty, not absent.
  auto f = read_session_facts(dir.path() / "none.jsonl", true);
  ASSERT_TRUE(f.summary);
  EXPECT_EQ(*f.summary, FactsSummary{});
}

TEST(SessionFactsSummary, DoneFollowedByAnAnswerIsNotDone) {
  TempDir dir;
  auto p = dir.path() / "s.jsonl";
  Rec undated = Rec::Meta{.ts = 0, .model = ""};
  // Records with a zero ts are passed over, so started_at comes from the started record. Answer b
  // clears done and done_at but not last_status, and the second started record does not replace
  // the pid.
  write_transcript(p, {undated, started(4242, 150), Rec::User{.ts = 0, .text = "x", .source = "cli"},
                       user("задача", 160), answer("a", 170), done("ok", 180), answer("b", 190),
                       started(99, 200)});
  auto f = read_session_facts(p, true);
  ASSERT_TRUE(f.summary);
  EXPECT_EQ(f.summary->started_at, 150u);
  EXPECT_EQ(f.summary->turns, 2u);
  EXPECT_EQ(f.summary->pid, 4242u);
  EXPECT_EQ(f.summary->started_ts, 150u);
  EXPECT_EQ(f.summary->done, std::nullopt);
  EXPECT_EQ(f.summary->done_at, std::nullopt);
  EXPECT_EQ(f.summary->last_status, "ok");

  write_transcript(p, {undated, started(4242, 150), user("задача", 160), answer("a", 170),
                       done("ok", 180), answer("b", 190), done("limit", 210)});
  f = read_session_facts(p, true);
  ASSERT_TRUE(f.summary);
  EXPECT_EQ(f.summary->done, "limit");
  EXPECT_EQ(f.summary->done_at, 210u);
  EXPECT_EQ(f.summary->last_status, "limit");
}

// A transcript summarized after each append, as the server does for a
// sub-agent, says what a first read of the same bytes says.
TEST(SessionFactsSummary, AnAppendedTranscriptSummarizesAsAFreshRead) {
  TempDir dir;
  SessionFactsCache cache;
  const auto p = dir.path() / "s.jsonl";
  std::string bytes = lines_of({meta("parent-1"), started(7, 150), user("x", 151), answer("a", 152)});
  // Split in two below: the first half has no line feed, so the fold ends before it, and the next
  // read takes the record whole and counts it once.
  const std::string torn = lines_of({answer("b", 160)});
  struct Step {
    const char* what;
    std::string bytes;  // the whole file after the step
  };
  // Initializers run in order and each step copies bytes as it stands then, so every += carries
  // into later steps, while the same-length rewrite edits a copy. In the last two steps the line
  // that is not UTF-8 keeps the summary empty, whatever is appended after it.
  const Step steps[] = {
      {"the start", bytes},
      {"a done", bytes += lines_of({done("ok", 153)})},
      {"an answer after it", bytes += lines_of({answer("c", 154)})},
      {"half a record", bytes += torn.substr(0, 10)},
      {"its other half and a done", bytes += torn.substr(10) + lines_of({done("limit", 161)})},
      {"a line ended by CR LF, a blank one and one that is not a record",
       bytes += "\r\n" + std::string("   \n{\"kind\":\"nope\"}\n") + lines_of({answer("d", 170)})},
      {"an unterminated blank piece", bytes += "  "},
      {"a rewrite of the same length", std::string(bytes).replace(bytes.find("\"ok\""), 4, "\"no\"")},
      {"a longer rewrite",
       lines_of({meta("parent-1"), user("y", 200), answer("e", 201), done("ok", 202)})},
      {"an appended line that is not UTF-8",
       lines_of({meta("parent-1"), user("y", 200), answer("e", 201), done("ok", 202)}) + "\xff\xfe\n"},
      {"more after it", lines_of({meta("parent-1"), user("y", 200), answer("e", 201), done("ok", 202)}) +
                            "\xff\xfe\n" + lines_of({answer("f", 210)})},
  };
  int n = 0;
  for (const Step& step : steps) {
    ASSERT_TRUE(write_file(p, step.bytes));
    set_mtime(p, 1700000000, n);  // a clock coarser than the steps would hide a rewrite
    const auto fresh = dir.path() / ("fresh-" + std::to_string(n++) + ".jsonl");
    ASSERT_TRUE(write_file(fresh, step.bytes));
    const auto appended = read_session_facts(p, true, &cache).summary;
    const auto first = read_session_facts(fresh, true).summary;
    ASSERT_TRUE(appended && first) << step.what;
    EXPECT_EQ(*appended, *first) << step.what;
  }
}

TEST(SessionFactsSummary, CachedSummaryServesQuickCalls) {
  TempDir dir;
  SessionFactsCache cache;
  auto p = dir.path() / "s.jsonl";
  write_transcript(p, {meta(), user("x"), answer("y")});
  // This stores an entry without a summary. The next call finds the key equal but needs a summary,
  // so it reads again and replaces the entry.
  EXPECT_FALSE(read_session_facts(p, false, &cache).summary);
  auto with = read_session_facts(p, true, &cache);
  ASSERT_TRUE(with.summary);
  EXPECT_EQ(with.summary->turns, 1u);
  // Stored facts are returned whole, so a call that did not ask for a summary can still get one.
  EXPECT_EQ(read_session_facts(p, false, &cache), with);
}

}  // namespace
}  // namespace brelk
