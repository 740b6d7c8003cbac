// The ticket and review routes of a real `brelk serve` on 127.0.0.1, over
// ticket files and review transcripts in its data directory.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "platform/fs.h"
#include "tests/support/raw_http.h"
#include "tests/support/repeat.h"
#include "tests/support/serve_process.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Drives a running server over HTTP and checks what it reports about the files each test has just
// written into its data directory. A test plants ticket files with `ticket()` or transcripts with
// `review()`, then asks for them through `get()` or through the list helpers, which parse the
// reply. Files can be planted while the server runs, because the tests expect the next request to
// show them. GoogleTest builds a new fixture per test, so each test gets its own `ServeProcess`.
// Where a whole body is compared as text, the key order and spacing of the JSON are part of what
// is checked.
class DashboardTest : public ::testing::Test {
 protected:
  fs::path tickets_dir() const { return serve_.data_dir() / "tickets"; }
  fs::path sessions_dir() const { return serve_.data_dir() / "sessions"; }

  RawResponse get(const std::string& target) {
    return http_request(serve_.port(), "GET", target, {{"Authorization", "Bearer " + serve_.token()}});
  }
  // The status check does not stop the test: on a refusal the body is still parsed, and a missing
  // key then surfaces as an exception from the caller's `at()`.
  json::value get_json(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body);
  }

  // Returns void because `ASSERT_TRUE` needs it; a failed write leaves this helper but not the
  // calling test. The time is set after the write, since writing would move it again.
  void ticket(const std::string& file, const std::string& text, std::int64_t mtime = 1700000000) {
    fs::create_directories(tickets_dir());
    ASSERT_TRUE(write_file(tickets_dir() / file, text));
    set_mtime(tickets_dir() / file, mtime);
  }

  // Ticket name -> its list item.
  std::map<std::string, json::object> tickets_by_name() {
    // Keying by name drops the order of the list and would merge two items of the same name, so a
    // test about order has to read the array itself.
    std::map<std::string, json::object> out;
    // Held in a named value because the loop walks a reference into it; looping straight over the
    // temporary would leave that reference dangling before C++23.
    const json::value listed = get_json("/v1/tickets");
    for (const auto& t : listed.at("tickets").as_array()) {
      out[std::string(t.at("name").as_string())] = t.as_object();
    }
    return out;
  }

  void review(const std::string& file, std::initializer_list<Rec> records,
              std::int64_t mtime = 1700000000) {
    write_transcript(sessions_dir() / file, records);
    set_mtime(sessions_dir() / file, mtime);
  }

  // Keeps the server's order, which the callers compare with the order they expect.
  std::vector<json::object> reviews() {
    std::vector<json::object> out;
    const json::value listed = get_json("/v1/reviews");
    for (const auto& e : listed.at("reviews").as_array()) {
      out.push_back(e.as_object());
    }
    return out;
  }

  ServeProcess serve_;
};

// The letter takes two bytes in UTF-8, so n characters are 2n bytes and a limit counted in bytes
// would give a different result from one counted in characters.
std::string cyrillic(std::size_t n) { return repeat("ж", n); }

TEST_F(DashboardTest, TicketListWithoutADirectoryIsEmpty) {
  auto r = get("/v1/tickets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"tickets":[]})");
}

TEST_F(DashboardTest, TicketItemCarriesHeadersSymptomAndTime) {
  ticket("2024-05-01-slow-grep.md",
         "# Медленный grep\nstatus: open\nkind: perf\ntarget: tools\nfamily: grep\n"
         "weight: 0.5\nhits: 2\n\n## Симптом\n\n  grep по логу идёт минуту  \n## Причина\nx\n",
         1700000123);
  ticket("bare.md", "nothing here\n", 1700000000);
  auto r = get("/v1/tickets");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"tickets":[{"family":"grep","hits":2,"kind":"perf","mtime":1700000123,)"
            R"("name":"2024-05-01-slow-grep","status":"open","symptom":"grep по логу идёт минуту",)"
            R"("target":"tools","weight":"0.5"},)"
            R"({"family":"","hits":0,"kind":"","mtime":1700000000,"name":"bare","status":"",)"
            R"("symptom":"","target":"","weight":""}]})");
}

// One leading plus and surrounding blanks are accepted; a sign alone, a minus, trailing letters or
// no value gives 0. The largest 64-bit value, 18446744073709551615, is kept, and one more gives 0
// rather than wrapping or sticking at the maximum.
TEST_F(DashboardTest, HitsAreReadAsAnUnsignedDecimal) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"hits: 3", 3},        {"hits:   7  ", 7},
      {"hits: +3", 3},       {"hits: 18446744073709551615", 18446744073709551615ull},
      {"hits: -1", 0},       {"hits: 3x", 0},
      {"hits: +", 0},        {"hits: ++3", 0},
      {"hits:", 0},          {"hits: 18446744073709551616", 0},
      {"no header line", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ticket("t" + std::to_string(i) + ".md", "status: open\n" + cases[i].first + "\n");
  }
  auto listed = tickets_by_name();
  ASSERT_EQ(listed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::value& hits = listed["t" + std::to_string(i)].at("hits");
    // Boost.JSON parses a number into a signed value when it fits and an unsigned one otherwise,
    // so 3 and the 64-bit maximum arrive as different kinds. The check rules out a string or a
    // double.
    EXPECT_TRUE(hits.is_uint64() || hits.is_int64()) << cases[i].first;
    EXPECT_EQ(hits.to_number<std::uint64_t>(), cases[i].second) << cases[i].first;
  }
}

// Exactly 200 characters (400 bytes) pass untouched; 201 become the first 200 plus an ellipsis, so
// a clipped symptom is 201 characters long.
TEST_F(DashboardTest, SymptomIsClippedAtTwoHundredCharacters) {
  ticket("exact.md", "## Симптом\n" + cyrillic(200) + "\n");
  ticket("over.md", "## Симптом\n" + cyrillic(201) + "\n");
  auto listed = tickets_by_name();
  EXPECT_EQ(listed["exact"].at("symptom").as_string(), cyrillic(200));
  EXPECT_EQ(listed["over"].at("symptom").as_string(), cyrillic(200) + "…");
}

// Equal times are broken by byte order, in which capitals come first: B, a, b at 1700000005. The
// text file shares the newest time, so it would show up near the top if the extension were
// ignored.
TEST_F(DashboardTest, TicketsGoNewestFirstThenByName) {
  ticket("b.md", "x\n", 1700000005);
  ticket("a.md", "x\n", 1700000005);
  ticket("z.md", "x\n", 1700000001);
  ticket("m.md", "x\n", 1700000009);
  // Needs a file system that tells case apart; otherwise this would overwrite `b.md` and the list
  // would be one short.
  ticket("B.md", "x\n", 1700000005);
  ticket("notes.txt", "x\n", 1700000009);
  ticket("old.md", "x\n", -5);  // before 1970: time 0
  std::vector<std::string> names;
  const json::value listed = get_json("/v1/tickets");
  for (const auto& t : listed.at("tickets").as_array()) {
    names.emplace_back(t.at("name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"m", "B", "a", "b", "z", "old"}));
  EXPECT_EQ(tickets_by_name()["old"].at("mtime"), 0);
}

// The name in the path is the file name less one `.md`, so `x.md` finds `x.md.md`, while adding
// `.md` to the first ticket's name finds nothing. Case counts, and the body comes back with its
// carriage return intact.
TEST_F(DashboardTest, OneTicketByItsExactName) {
  const std::string text = "status: open\r\n## Симптом\nмедленно\n";
  ticket("2024-05-01-slow-grep.md", text);
  ticket("x.md.md", "the double extension\n");
  ticket(".env.md", "hidden\n");

  auto r = get("/v1/tickets/2024-05-01-slow-grep");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"body":"status: open\r\n## Симптом\nмедленно\n","name":"2024-05-01-slow-grep"})");
  EXPECT_EQ(get_json("/v1/tickets/x.md").at("body").as_string(), "the double extension\n");

  const std::string not_found = R"({"error":{"code":"not_found","message":"ticket not found"}})";
  for (std::string name : {"2024-05-01-SLOW-GREP", "2024-05-01-slow-grep.md", "missing"}) {
    auto miss = get("/v1/tickets/" + name);
    EXPECT_EQ(miss.status, 404) << name;
    EXPECT_EQ(miss.body, not_found) << name;
  }
  // A malformed name gets 400 instead of 404. `.env.md` was planted above, so the refusal of
  // `.env` comes from its form and not from a missing file; percent escapes are refused too, even
  // for a plain space.
  const std::string invalid = R"({"error":{"code":"invalid","message":"invalid ticket name"}})";
  for (std::string name : {".env", "a..b", "a%20b", "a%2Fb", "%2E%2E", "%D0%B6", "a+b", ".hidden"}) {
    auto refused = get("/v1/tickets/" + name);
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_EQ(refused.body, invalid) << name;
  }
}

TEST_F(DashboardTest, ATicketLinkIsNeitherListedNorServed) {
  ticket("real.md", "status: open\n");
  ASSERT_TRUE(write_file(serve_.data_dir() / "outside.md", "status: open\nне тикет\n"));
  fs::create_symlink(serve_.data_dir() / "outside.md", tickets_dir() / "outside.md");
  // This link stays inside the tickets directory and leads to a listed ticket, so the test shows
  // that links are left out as such, not just those that lead outside.
  fs::create_symlink(tickets_dir() / "real.md", tickets_dir() / "alias.md");

  auto listed = tickets_by_name();
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed.contains("real"));
  for (std::string name : {"outside", "alias"}) {
    auto r = get("/v1/tickets/" + name);
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"ticket not found"}})") << name;
  }
}

const std::string kId = "1700000000-4242";

TEST_F(DashboardTest, ReviewListWithoutReviewsIsEmpty) {
  EXPECT_EQ(get("/v1/reviews").body, R"({"reviews":[]})");
  // An ordinary session's transcript, without the `-review` suffix, must not turn up among the
  // reviews.
  write_transcript(sessions_dir() / (kId + ".jsonl"), {meta(), user("task")});
  auto r = get("/v1/reviews");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"reviews":[]})");
}

// Accepted ids are two numbers joined by a dash or a UUID, followed by exactly `-review.jsonl`;
// the suffix is case-sensitive. The records and file times are alike, so the order expected below
// falls back to the id, where "0b5b" sorts before "1-2".
TEST_F(DashboardTest, OnlyReviewTranscriptsOfValidIdsAreListed) {
  const std::vector<std::pair<std::string, bool>> names = {
      {"1-2-review.jsonl", true},    {"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d-review.jsonl", true},
      {"notes-review.jsonl", false}, {"1-2-3-review.jsonl", false},
      {"-review.jsonl", false},      {kId + "-review.JSONL", false},
      {kId + "-review.log", false},  {kId + "-review.jsonl.lock", false},
      {kId + ".jsonl", false},       {".jsonl", false},
  };
  for (const auto& [name, listed] : names) review(name, {meta(), answer("итог")});
  std::vector<std::string> ids;
  for (const auto& e : reviews()) ids.emplace_back(e.at("id").as_string());
  EXPECT_EQ(ids,
            (std::vector<std::string>{"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d-review", "1-2-review"}));
}

// Each field has a decoy. The time is 1700000300, from the user record whose source is "review",
// not the earlier 1700000200; the last `done` wins over the "error" before it; and the summary is
// the last answer that is not blank, trimmed.
TEST_F(DashboardTest, ReviewEntryFromItsTranscript) {
  Rec started_by = Rec::User{.ts = 1700000300, .text = "проверь", .source = "review"};
  review(kId + "-review.jsonl",
         {meta(), user("earlier", 1700000200), started_by, answer("  первый ответ  "), done("error"),
          answer("  итог ревью \n"), answer("   "), done("ok")});
  auto r = get("/v1/reviews");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"reviews":[{"id":")" + kId + R"(-review","session":")" + kId +
                        R"(","status":"ok","summary":"итог ревью","ts":1700000300}]})");
}

// Without a usable replay record the session falls back to the review's own id less `-review`:
// "2-2" has its replay in third place and "3-3" names an empty session.
TEST_F(DashboardTest, ReviewedSessionComesFromASecondRecordReplay) {
  Rec replay = Rec::Replay{.ts = 1, .session = "1700000000-1111", .lines = 3};
  review("1-1-review.jsonl", {meta(), replay, answer("a")});
  // Only the second record counts, and only with a session in it.
  review("2-2-review.jsonl", {meta(), user("x"), replay});
  review("3-3-review.jsonl", {meta(), Rec::Replay{.ts = 1, .session = "", .lines = 0}});
  std::map<std::string, std::string> session_of;
  for (const auto& e : reviews()) {
    session_of[std::string(e.at("id").as_string())] = std::string(e.at("session").as_string());
  }
  EXPECT_EQ(session_of, (std::map<std::string, std::string>{{"1-1-review", "1700000000-1111"},
                                                            {"2-2-review", "2-2"},
                                                            {"3-3-review", "3-3"}}));
}

// An empty transcript takes its time from the file, 1700000777, and so comes first. The other two
// take the first record's time, 100, despite much later file times, and the tie is settled by id.
// The cut-off `done` line in the third leaves it "running".
TEST_F(DashboardTest, ReviewStillRunningAndEmptyTranscripts) {
  review("1-1-review.jsonl", {meta(), user("go", 1700000050), answer("half")}, 1700000900);
  fs::create_directories(sessions_dir());
  ASSERT_TRUE(write_file(sessions_dir() / "2-2-review.jsonl", ""));
  set_mtime(sessions_dir() / "2-2-review.jsonl", 1700000777);
  // A record still being written is not read.
  ASSERT_TRUE(write_file(sessions_dir() / "3-3-review.jsonl",
                         lines_of({meta(), answer("whole")}) + R"({"kind":"done","ts":5,"sta)"));
  set_mtime(sessions_dir() / "3-3-review.jsonl", 1700000001);

  auto list = reviews();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(json::value(list[0]), json::parse(R"({"id":"2-2-review","session":"2-2",)"
                                              R"("status":"running","summary":"","ts":1700000777})"));
  // No user record from the review: the first record's time.
  EXPECT_EQ(json::value(list[1]), json::parse(R"({"id":"1-1-review","session":"1-1",)"
                                              R"("status":"running","summary":"half","ts":100})"));
  EXPECT_EQ(list[2].at("status").as_string(), "running");
  EXPECT_EQ(list[2].at("summary").as_string(), "whole");
}

// The same rule as for symptoms with a larger limit: 300 characters stay whole, 301 become 300 and
// an ellipsis.
TEST_F(DashboardTest, SummaryIsClippedAtThreeHundredCharacters) {
  review("1-1-review.jsonl", {meta(), answer(cyrillic(300))});
  review("2-2-review.jsonl", {meta(), answer(cyrillic(301))});
  std::map<std::string, std::string> summary_of;
  for (const auto& e : reviews()) {
    summary_of[std::string(e.at("id").as_string())] = std::string(e.at("summary").as_string());
  }
  EXPECT_EQ(summary_of["1-1-review"], cyrillic(300));
  EXPECT_EQ(summary_of["2-2-review"], cyrillic(300) + "…");
}

// The files share one modification time and are written out of order, so the result can come only
// from the records: 30 first, then the two at 20 by id, then 10.
TEST_F(DashboardTest, ReviewsGoNewestFirstThenById) {
  auto at = [](std::uint64_t ts) { return Rec::User{.ts = ts, .text = "r", .source = "review"}; };
  review("5-5-review.jsonl", {meta(), at(20)});
  review("1-1-review.jsonl", {meta(), at(30)});
  review("3-3-review.jsonl", {meta(), at(20)});
  review("4-4-review.jsonl", {meta(), at(10)});
  std::vector<std::string> ids;
  for (const auto& e : reviews()) ids.emplace_back(e.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"1-1-review", "3-3-review", "5-5-review", "4-4-review"}));
}

}  // namespace
}  // namespace brelk::testing
