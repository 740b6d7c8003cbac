/*
 * Tests the transcript search from its parts up to whole scans. The raw pass runs on single files
 * with the needle placed around a piece boundary, match_message runs on messages built in memory,
 * and the scans run on temporary directories of written transcripts. Scan tests set modification
 * times by hand, because the order of hits depends on them. Most needles come both in ASCII and in
 * Cyrillic, since the raw pass has a separate routine for each.
 */
#include "log/transcript_search.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/directory.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

// A file whose byte kSearchChunkBytes falls `into` bytes into `needle_text`.
std::string straddling(const std::string& needle_text, std::size_t into) {
  // With `into` = 5 and "Boundary-Word", the first piece ends in "Bound" and the second starts
  // with "ary-Word". With 0 the needle starts exactly at the second piece. The 100 bytes after it
  // keep the needle away from the end of the file.
  std::string text(kSearchChunkBytes - into, 'x');
  text += needle_text;
  text += std::string(100, 'y');
  return text;
}

// The euro sign is three bytes, so cutting it after one or two makes the Unicode pass hold back
// that many bytes until the next piece completes the character. The stray 0x80 runs span more than
// four pieces and check that stepping back over continuation bytes stays bounded while text is
// carried. The last two cases show that the needle is compared with the JSON as stored, escapes
// included.
TEST(TranscriptMayMatch, FindsTheNeedleInAnyCaseAndAcrossPieces) {
  const std::string long_cyrillic = "ДЛИННОЕ СЛОВО НА ГРАНИЦЕ";  // 47 bytes
  struct Case {
    const char* name;
    std::string file;
    std::string needle;
    bool found;
  } cases[] = {
      {"ascii, any case", "{\"text\":\"Hello WORLD\"}", "world", true},
      {"ascii, absent", "{\"text\":\"Hello\"}", "world", false},
      {"cyrillic in capitals", "{\"text\":\"ПРИВЕТ МИР\"}", "привет мир", true},
      {"ascii needle leaves non-ascii letters alone", "{\"text\":\"\xe2\x84\xaa\"}", "k", false},
      {"ascii across the boundary", straddling("Boundary-Word", 5), "boundary-word", true},
      {"long ascii across the boundary", straddling(std::string(40, 'Q'), 20), std::string(40, 'q'),
       true},
      {"a 3-byte character cut by the boundary", straddling("\xe2\x82\xac\xd0\x9c\xd0\x98\xd0\xa0", 1),
       "\xe2\x82\xac\xd0\xbc\xd0\xb8\xd1\x80", true},  // "€МИР" found as "€мир"
      {"the same cut after its second byte", straddling("\xe2\x82\xac\xd0\x9c", 2),
       "\xe2\x82\xac\xd0\xbc", true},
      {"cyrillic longer than the carried tail", straddling(long_cyrillic, 30),
       "длинное слово на границе", true},
      {"cyrillic at the very start of the second piece", straddling("МИР", 0), "мир", true},
      {"invalid bytes do not hide what follows", "\xff\xfe МИР", "мир", true},
      {"cyrillic absent", straddling("МИФ", 2), "мир", false},
      {"ascii after a megabyte of stray continuation bytes",
       std::string(4 * kSearchChunkBytes + 7, '\x80') + "Needle", "needle", true},
      {"cyrillic after a megabyte of stray continuation bytes",
       std::string(4 * kSearchChunkBytes + 7, '\x80') + "МИР", "мир", true},
      {"a quote is compared with its escaped form", R"({"text":"say \"hi\""})", "\"hi\"", false},
      {"so is a line break", R"({"text":"a\nb"})", "a\nb", false},
  };
  TempDir dir;
  auto path = dir.path() / "1-1.jsonl";
  for (const auto& c : cases) {
    // The same path is overwritten for each case, so a failed write must stop the test; otherwise
    // the search would read the previous case's file.
    ASSERT_TRUE(write_file(path, c.file));
    auto found = transcript_may_match(path, c.needle, nullptr);
    // A Result that holds false still counts as a success, so the call's outcome and the answer
    // inside it are checked separately.
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(*found, c.found) << c.name;
  }
  // A file that cannot be opened gives an error, not an answer of "no match".
  EXPECT_FALSE(transcript_may_match(dir.path() / "missing.jsonl", "x", nullptr));
}

// The fixed seq and ts let the test below check that both are copied into the match.
ConversationMessage message(std::string role, std::optional<std::string> content) {
  ConversationMessage m;
  m.seq = 7;
  m.ts = 70;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// Snippet limits count characters, not bytes, and the snippet keeps the stored spelling while the
// search runs on lowered text. In the case with the needle "\xcc\x87", that byte pair exists only
// in the lowered form of the last letter, so the range is widened to the whole stored letter.
TEST(MatchMessage, CutsTheSnippetOutOfTheStoredText) {
  const std::string hundred(100, 'a');
  const std::string tail(80, 'b');
  std::string grown;
  // Each letter is two bytes stored and three lowered, so the word after fifty of them starts at
  // byte 150 of the lowered text but at byte 100 of the stored one. Using the lowered offset
  // directly would cut the snippet in the wrong place.
  for (int i = 0; i < 50; ++i) grown += "\xc4\xb0";  // "İ" lower-cases to two characters
  struct Case {
    const char* name;
    ConversationMessage message;
    std::string needle;
    std::optional<std::string> snippet;
  } cases[] = {
      {"at the start", message("user", "Найди ЭТО место в тексте"), "найди", "Найди ЭТО место в тексте"},
      {"100 characters in", message("assistant", hundred + "NEEDLE" + tail), "needle",
       std::string(40, 'a') + "NEEDLE" + std::string(60, 'b')},
      {"first of two", message("user", "x NEEDLE y needle"), "needle", "x NEEDLE y needle"},
      {"line breaks stay", message("user", "a\nМир\nb"), "мир", "a\nМир\nb"},
      {"after letters that grew when lower-cased", message("user", grown + "конец"), "конец",
       [&] {
         // Forty characters back from byte 100 is 80 bytes, so the snippet starts at byte 20 and
         // holds forty of the fifty letters.
         std::string s;
         for (int i = 0; i < 40; ++i) s += "\xc4\xb0";
         return s + "конец";
       }()},
      {"a match inside a grown letter takes the stored letter", message("user", "ab\xc4\xb0"),
       "\xcc\x87", "ab\xc4\xb0"},
      {"a steering message counts as the user's", message("user", "стоп"), "стоп", "стоп"},
      {"tool output is not searched", message("tool", "needle"), "needle", std::nullopt},
      {"recalls are not searched", message("recall", "needle"), "needle", std::nullopt},
      {"reviews are not searched", message("review", "needle"), "needle", std::nullopt},
      {"no content", message("assistant", std::nullopt), "needle", std::nullopt},
      {"not there", message("user", "haystack"), "needle", std::nullopt},
  };
  for (const auto& c : cases) {
    auto match = match_message(c.message, c.needle);
    // An empty optional marks a case that must not match; `continue` skips the checks below, which
    // dereference both optionals.
    if (!c.snippet) {
      EXPECT_FALSE(match) << c.name;
      continue;
    }
    ASSERT_TRUE(match) << c.name;
    EXPECT_EQ(match->snippet, *c.snippet) << c.name;
    EXPECT_EQ(match->role, c.message.role) << c.name;
    EXPECT_EQ(match->seq, 7u);
    EXPECT_EQ(match->ts, 70u);
  }
}

TEST(SearchNeedle, TrimsAndLowerCasesFully) {
  EXPECT_EQ(search_needle("  ПРИВЕТ World\t\n"), "привет world");
  // The no-break space is two bytes outside ASCII, so this needs trimming that knows Unicode white
  // space.
  EXPECT_EQ(search_needle("\xc2\xa0 "), "");
  EXPECT_EQ(search_needle("İ"), "i\xcc\x87");
}

class ScanSessions : public ::testing::Test {
 protected:
  std::filesystem::path path(const std::string& id) { return dir_.path() / (id + ".jsonl"); }
  void session(const std::string& id, std::initializer_list<Rec> records, std::int64_t mtime) {
    testing::write_transcript(path(id), records);
    // Set after the write, which would otherwise leave the current time on the file.
    testing::set_mtime(path(id), mtime);
  }
  std::vector<std::string> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
  }
  TempDir dir_;
};

// Session 100-4 is newer than both hits and passes the raw pass, since the word stands in its
// reasoning and tool output, but neither is a searched message text. The two files dated 5000 are
// newer still and are dropped by name before any file is read.
TEST_F(ScanSessions, NewestFirstUpToTheLimitWithThreeMatchesEach) {
  using testing::answer;
  using testing::meta;
  using testing::user;
  session("100-1",
          {meta(), user("слово раз"), answer("слово два"), user("слово три"), answer("слово четыре"),
           user("слово пять")},
          1000);
  session("100-2", {meta(), user("нет ничего")}, 3000);
  session("100-3", {meta("", "Заголовок со СЛОВОМ"), user("пусто")}, 2000);
  session("100-4",
          {meta(), user("пусто"),
           Rec::Assistant{.ts = 5,
                          .text = "пусто",
                          .tool_calls = {{"c", "ls", "{}"}},
                          .reasoning = "думаю про слово"},
           Rec::ToolResult{.ts = 6,
                           .call_id = "c",
                           .tool = "ls",
                           .argv = {},
                           .exit = 0,
                           .bytes = 5,
                           .ms = 1,
                           .body = {"слово"}}},
          4000);
  session("100-1-review", {meta(), user("слово")}, 5000);
  session("notes", {meta(), user("слово")}, 5000);

  auto hits = scan_sessions_for_search(dir_.path(), "слов", 50);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(ids(*hits), (std::vector<std::string>{"100-3", "100-1"}));
  EXPECT_TRUE((*hits)[0].matches.empty());  // the title alone
  EXPECT_EQ((*hits)[0].title, "Заголовок со СЛОВОМ");
  EXPECT_EQ((*hits)[0].updated_at, 2000u);
  EXPECT_EQ((*hits)[0].surface, "local");
  const auto& three = (*hits)[1].matches;
  // The session has five matching messages, and collecting stops at kMatchesPerSession, so the
  // first three in conversation order are kept.
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].snippet, "слово раз");
  EXPECT_EQ(three[0].seq, 2u);
  EXPECT_EQ(three[1].role, "assistant");
  EXPECT_EQ(three[2].snippet, "слово три");

  auto one = scan_sessions_for_search(dir_.path(), "слов", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), (std::vector<std::string>{"100-3"}));
  // A limit of 0 returns an empty success before any prefilter thread is started.
  auto none = scan_sessions_for_search(dir_.path(), "слов", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Equal times leave the order to the stable sort. The expected ids are taken from list_directory
// itself, because the test cannot assume in what order a directory is listed.
TEST_F(ScanSessions, EqualTimesKeepTheListingOrder) {
  for (const char* id : {"200-1", "200-2", "200-3", "200-4", "200-5"}) {
    session(id, {testing::meta(), testing::user("общий текст")}, 7000);
  }
  auto listed = list_directory(dir_.path());
  ASSERT_TRUE(listed);
  std::vector<std::string> expected;
  // Six is the length of ".jsonl"; what remains is the session id.
  for (const auto& name : *listed) expected.push_back(name.substr(0, name.size() - 6));
  auto hits = scan_sessions_for_search(dir_.path(), "общий", 50);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids(*hits), expected);
}

TEST_F(ScanSessions, BadTranscriptsArePassedOverAndAMissingDirectoryFails) {
  session("300-1", {testing::meta(), testing::user("искомое")}, 100);
  // The first line lacks its closing brace, yet the raw bytes hold the word, so the file gets past
  // the prefilter and has to be dropped at the parsing step. Its time is not set, so it is newer
  // than 300-1 and is walked first; the scan must go on after it.
  ASSERT_TRUE(write_file(path("300-2"), "{\"kind\":\"user\",\"ts\":1,\"text\":\"искомое\"\n{}\n"));
  auto hits = scan_sessions_for_search(dir_.path(), "искомое", 50);
  ASSERT_TRUE(hits);
  EXPECT_EQ(ids(*hits), (std::vector<std::string>{"300-1"}));

  auto missing = scan_sessions_for_search(dir_.path() / "gone", "искомое", 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "sessions directory is missing");
}

// One fixed sessions directory searched with a table of queries, each with
// the whole answer expected: the ids newest first and every snippet.
class SearchTable : public ScanSessions {
 protected:
  // A session whose one user message holds `word` so that byte
  // kSearchChunkBytes of the file falls `into` bytes into it.
  void straddling_session(const std::string& id, const std::string& word, std::size_t into,
                          const std::string& after, std::int64_t mtime) {
    // The '@' marks where the message text begins once the records are written out. Subtracting
    // that offset and `into` from the piece size gives the padding that puts `word` at byte
    // kSearchChunkBytes - into.
    const std::size_t text_at = testing::lines_of({testing::meta(), testing::user("@")}).find('@');
    const std::string pad(kSearchChunkBytes - into - text_at, 'x');
    session(id, {testing::meta(), testing::user(pad + word + after)}, mtime);
    auto bytes = read_file(path(id));
    ASSERT_TRUE(bytes);
    // Confirms the layout on the real file: were the text escaped or the records written
    // differently, the word would miss the boundary and the cases would pass without testing it. A
    // fatal failure here, reached from SetUp, keeps the test body from running.
    ASSERT_EQ(bytes->substr(kSearchChunkBytes - into, word.size()), word) << id;
  }

  void SetUp() override {
    using testing::answer;
    using testing::meta;
    using testing::user;
    session("600-1",
            {meta(), user("Сборка упала на шаге Link: undefined reference"),
             answer("Проверь флаг -LINK в [Build] секции"), user("ОшИбКа в модуле Parser: ПАРСЕР упал")},
            1000);
    straddling_session("600-2", "Chunk-EDGE-marker", 5, " и дальше", 2000);
    straddling_session("600-3", "ГРАНИЦА-чанка", 1, " конец", 3000);  // cut inside "Г"
    session("600-4", {meta("", "Заметки про Linker"), user("пусто")}, 4000);
    // The Kelvin sign lower-cases to "k": the raw pass for an ASCII needle
    // only finds the session through the tool result's plain "k".
    session("600-5",
            {meta(), user("Температура 300 \xe2\x84\xaa"),
             Rec::ToolResult{.ts = 6,
                             .call_id = "c",
                             .tool = "run",
                             .argv = {},
                             .exit = 0,
                             .bytes = 5,
                             .ms = 1,
                             .body = {"300 k"}}},
            5000);
    // Holds the Kelvin sign but no plain "k", so the query "301 k" fails the raw pass and finds
    // nothing, although match_message alone would match the lowered text.
    session("600-6", {meta(), user("Только 301 \xe2\x84\xaa")}, 6000);
    // Four texts match "повтор" but only three snippets come back, and the word in the reasoning
    // must not be found at all.
    session("600-7",
            {meta(), user("Повтор один"), answer("ПОВТОР два"), user("повтор три"),
             Rec::Assistant{.ts = 5, .text = "повтор четыре", .reasoning = "секретное слово"}},
            7000);
  }
};

TEST_F(SearchTable, GivesTheSameHitsAndSnippetsForEveryKindOfNeedle) {
  using Expected = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // 600-4 comes first because it is newer, and its list is empty because only the title matches.
  const Expected link = {
      {"600-4", {}},
      {"600-1",
       {"Сборка упала на шаге Link: undefined reference", "Проверь флаг -LINK в [Build] секции"}}};
  const Expected parser = {{"600-1", {"ОшИбКа в модуле Parser: ПАРСЕР упал"}}};
  // The padding before the word is far longer than 40 characters and is cut to 40; the text after
  // it is shorter than 60 and stays whole.
  const Expected edge = {{"600-2", {std::string(40, 'x') + "Chunk-EDGE-marker и дальше"}}};
  const Expected border = {{"600-3", {std::string(40, 'x') + "ГРАНИЦА-чанка конец"}}};
  struct Case {
    const char* query;
    Expected hits;
  } cases[] = {
      {"link", link},
      {"  LiNk ", link},
      {"[build]", {{"600-1", {"Проверь флаг -LINK в [Build] секции"}}}},
      {"{build}", {}},  // '{' is '[' with the letter-case bit set, yet no letter
      {"ошибка", parser},
      {"ОШИБКА", parser},
      {"модуле PARSER", parser},
      {"parser: парсер", parser},
      {"chunk-edge-marker", edge},
      {"CHUNK-edge-MARKER", edge},
      {"граница-чанка", border},
      {"ГРАНИЦА-ЧАНКА", border},
      {"300 k", {{"600-5", {"Температура 300 \xe2\x84\xaa"}}}},
      {"301 k", {}},
      {"повтор", {{"600-7", {"Повтор один", "ПОВТОР два", "повтор три"}}}},
      {"секретное", {}},
      {"qzxv-nowhere", {}},
  };
  for (const auto& c : cases) {
    // The scan expects a needle already trimmed and lowered, so raw queries such as "  LiNk " go
    // through search_needle first.
    auto hits = scan_sessions_for_search(dir_.path(), search_needle(c.query), 50);
    ASSERT_TRUE(hits) << c.query;
    Expected got;
    for (const auto& h : *hits) {
      std::vector<std::string> snippets;
      for (const auto& m : h.matches) snippets.push_back(m.snippet);
      got.emplace_back(h.id, std::move(snippets));
    }
    EXPECT_EQ(got, c.hits) << c.query;
  }
}

// The words stand in sessions 0, 3, up to 39, fourteen in all. Walking down from 39, the seventh
// hit is 21, the nineteenth candidate of forty, so the scan ends with candidates left over and has
// to stop its workers early. The order must hold although prefilters may finish in any order.
TEST_F(ScanSessions, ManySessionsAnswerNewestFirstUpToTheLimit) {
  // Every third session mentions the word; the newest seven of those answer.
  for (int i = 0; i < 40; ++i) {
    const std::string id = "700-" + std::to_string(i);
    session(id, {testing::meta(), testing::user(i % 3 == 0 ? "искомое Word" : "прочее")}, 10000 + i);
  }
  const std::vector<std::string> newest = {"700-39", "700-36", "700-33", "700-30",
                                           "700-27", "700-24", "700-21"};
  // One query per raw pass: "word" takes the ASCII one, the Cyrillic word the Unicode one, and
  // both must give the same sessions.
  for (const char* query : {"word", "искомое"}) {
    auto hits = scan_sessions_for_search(dir_.path(), search_needle(query), 7);
    ASSERT_TRUE(hits) << query;
    EXPECT_EQ(ids(*hits), newest) << query;
  }
}

}  // namespace
}  // namespace brelk
