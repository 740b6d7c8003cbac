// The history route of a real `brelk serve` on 127.0.0.1: transcripts in its
// sessions directory, kept events and counters in its SQLite store.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "log/rec.h"
#include "platform/fs.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kUuid = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kCliId = "1700000000-4242";

// Each test gets its own temporary home and starts its own server on it. Store rows must be
// written before `start()`, because the server loads them then; transcripts can be written before
// or after, since the history route sees files that appear or change while the server runs.
class HistoryTest : public ::testing::Test {
 protected:
  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }
  fs::path transcript(const std::string& id) const { return sessions_dir() / (id + ".jsonl"); }

  // A second call builds the new process before the assignment destroys the old one. A test that
  // restarts has to call `serve_->stop()` first, or two servers would run on the same home.
  void start() { serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()}); }

  // Rows the server loads at start: sessions, kept events, counters.
  void store_rows(const std::vector<std::string>& sessions, const std::vector<Event>& events,
                  const EventSequences& counters = {}) {
    auto opened = open_store(home_.path() / "data" / "surface-api");
    ASSERT_TRUE(opened) << opened.error().message();
    for (const auto& id : sessions) {
      Session s;
      s.id = id;
      s.surface = "web";
      ASSERT_TRUE(upsert_session_row(*opened->connection, s));
    }
    for (const Event& e : events) ASSERT_TRUE(store_event(*opened->connection, e));
    if (!counters.empty()) {
      ASSERT_TRUE(save_event_sequences(*opened->connection, counters));
    }
  }

  // `id` and `query` go into the target as written, so a test controls the percent-escapes itself
  // and `query` has to bring its own "?".
  RawResponse history(const std::string& id, const std::string& query = "") {
    return http_request(serve_->port(), "GET", "/v1/sessions/" + id + "/history" + query,
                        {{"Authorization", "Bearer " + serve_->token()}});
  }
  json::object history_json(const std::string& id, const std::string& query = "") {
    auto r = history(id, query);
    EXPECT_EQ(r.status, 200) << id << query << " " << r.body;
    // On failure the caller gets an empty object instead of the parsed error body. `roles` looks
    // for "messages" and then returns an empty list, while a direct `.at()` on the empty object
    // throws.
    if (r.status != 200) return {};
    return json::parse(r.body).as_object();
  }
  std::vector<std::string> roles(const std::string& id, const std::string& query = "") {
    std::vector<std::string> out;
    auto h = history_json(id, query);
    if (!h.contains("messages")) return out;
    for (const auto& m : h.at("messages").as_array()) out.emplace_back(m.at("role").as_string());
    return out;
  }

  TempDir home_;
  // Declared after `home_`, so it is destroyed first and the server is gone before the temporary
  // home it works in.
  std::unique_ptr<ServeProcess> serve_;
};

Event event(const std::string& session, std::uint64_t seq, std::optional<std::string> run_id,
            std::string type, json::object fields) {
  return Event{.seq = seq,
               .session_id = session,
               .run_id = std::move(run_id),
               .type = std::move(type),
               .fields = std::move(fields)};
}

std::string line(const Rec& r) { return serialize_rec(r); }

// The numbers at the line ends are physical line numbers, and a message's `seq` is that number.
// Blank lines and records that give no message still count, which is why the reply goes 3, 6, 7,
// 10, 11, 15, 16, 17. A record inserted here shifts all the numbers after it.
TEST_F(HistoryTest, EveryRecordKindAgainstItsReply) {
  const Part image{.kind = "image",
                   .path = "a/shot.png",
                   .mime = "image/png",
                   .bytes = 2048,
                   .width = 640,
                   .height = 480};
  std::string text;
  text += line(meta("", "title")) + "\n";                                // 1
  text += line(Rec::System{.ts = 100, .text = "system prompt"}) + "\n";  // 2
  text += line(Rec::User{.ts = 101, .text = "Почини сборку", .source = "cli", .parts = {image}}) +
          "\n";                                              // 3
  text += "\n";                                              // 4
  // No assistant record stands before this usage, so it is attached to nothing and its 99 does not
  // appear in the reply.
  text += line(Rec::Usage{.ts = 102, .in_tok = 99}) + "\n";  // 5
  text +=
      line(Rec::Assistant{.ts = 103,
                          .text = std::nullopt,
                          .tool_calls = {Call{.id = "c1", .name = "run", .args = "{\"cmd\":\"make\"}"}},
                          .reasoning = "думаю"}) +
      "\r\n";  // 6
  text += line(Rec::ToolResult{.ts = 104,
                               .call_id = "c1",
                               .tool = "run",
                               .argv = {"make", "-j2"},
                               .exit = -1,
                               .bytes = 5,
                               .ms = 15,
                               .body = Body{"error"}}) +
          "\n";                                                                            // 7
  text += line(Rec::Usage{.ts = 105, .in_tok = 1, .cached_tok = 1, .out_tok = 1}) + "\n";  // 8
  text += line(Rec::Usage{.ts = 105,
                          .in_tok = 10,
                          .cached_tok = 2,
                          .out_tok = 5,
                          .cost_micro = 7,
                          .reason_tok = 1}) +
          "\n";                                                                                    // 9
  text += line(Rec::Recall{.ts = 106, .text = "память"}) + "\n";                                   // 10
  // A steer becomes a message with role "user"; its `from` is returned both as `from` and as
  // `source`, and `via` is kept.
  text += line(Rec::Steer{.ts = 107, .from = "human", .via = "steer", .text = "быстрее"}) + "\n";  // 11
  text += line(Rec::Ctx{.ts = 108, .action = "auto"}) + "\n";                                      // 12
  text += line(Rec::ContextNotice{.ts = 108, .text = "ok"}) + "\n";                                // 13
  text += line(Rec::ContextRevision{.ts = 108, .digest = "fnv64:09612b07b5ecb5a5"}) + "\n";        // 14
  text += line(Rec::Assistant{.ts = 109, .text = "Готово"}) + "\n";                                // 15
  // With no text, the reply gets one made from `turns`, here "саморевью · 2 хода"; the next record
  // has its own text, which is returned unchanged.
  text += line(Rec::Review{.ts = 110, .review_id = kUuid + "-review", .turns = 2}) + "\n";         // 16
  text += line(Rec::Review{.ts = 111, .review_id = kUuid + "-review", .text = "своё"}) + "\n";     // 17
  text += line(Rec::Replay{.ts = 112, .session = "1-1", .lines = 3}) + "\n";                       // 18
  text += line(started(7, 113)) + "\n" + line(done("ok", 114)) + "\n";  // 19, 20
  fs::create_directories(sessions_dir());
  ASSERT_TRUE(write_file(transcript(kUuid), text));
  // The fields are given as zeta, then alpha, while the reply has its keys in alphabetical order.
  // No counter is saved, so the cursor 2 comes from the second event.
  store_rows({kUuid}, {event(kUuid, 1, "r1", "run.started", {{"zeta", 1}, {"alpha", "a"}}),
                       event(kUuid, 2, std::nullopt, "notice", {{"text", "x"}})});
  start();

  auto r = history(kUuid, "?recall=yes");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  const std::string golden =
      R"({"cursor":2,"events":[)"
      R"({"alpha":"a","run_id":"r1","seq":1,"session_id":")" +
      kUuid +
      R"(","type":"run.started","zeta":1},)"
      R"({"run_id":null,"seq":2,"session_id":")" +
      kUuid +
      R"(","text":"x","type":"notice"}],)"
      R"("messages":[)"
      R"({"content":"Почини сборку","parts":[{"bytes":2048,"height":480,"kind":"image","mime":"image/png",)"
      R"("path":"a/shot.png","width":640}],"role":"user","seq":3,"source":"cli","ts":101},)"
      R"({"content":null,"reasoning":"думаю","role":"assistant","seq":6,"tool_calls":[{"function":)"
      R"({"arguments":"{\"cmd\":\"make\"}","name":"run"},"id":"c1","type":"function"}],"ts":103,)"
      R"("usage":{"cached_tok":2,"cost_micro":7,"in_tok":10,"out_tok":5,"reason_tok":1}},)"
      R"({"argv":["make","-j2"],"content":"error","exit":-1,"ms":15,"name":"run","role":"tool","seq":7,)"
      R"("tool_call_id":"c1","ts":104},)"
      R"({"content":"память","role":"recall","seq":10,"ts":106},)"
      R"({"content":"быстрее","from":"human","role":"user","seq":11,"source":"human","ts":107,"via":"steer"},)"
      R"({"content":"Готово","role":"assistant","seq":15,"ts":109},)"
      R"({"content":"саморевью · 2 хода","role":"review","seq":16,"ts":110},)"
      R"({"content":"своё","role":"review","seq":17,"ts":111}]})";
  EXPECT_EQ(r.body, golden);
}

TEST_F(HistoryTest, RecallRecordsOnlyForExactlyTrueYesOrOne) {
  write_transcript(transcript(kCliId),
                   {meta(), user("q"), Rec::Recall{.ts = 1, .text = "m"}, answer("a")});
  start();
  const std::vector<std::string> with = {"user", "recall", "assistant"};
  const std::vector<std::string> without = {"user", "assistant"};
  for (std::string q : {"?recall=true", "?recall=yes", "?recall=1", "?recall=1&other=x"}) {
    EXPECT_EQ(roles(kCliId, q), with) << q;
  }
  // The value must match exactly: another letter case, an empty or missing value and a trailing
  // encoded space all leave the recall records out, and none of them is an error.
  for (std::string q : {"", "?recall=TRUE", "?recall=True", "?recall=0", "?recall=", "?recall=no",
                        "?recall", "?recall=true%20", "?other=true"}) {
    EXPECT_EQ(roles(kCliId, q), without) << q;
  }
  // A repeated parameter is refused even when both values agree; neither the first nor the last
  // one wins.
  auto twice = history(kCliId, "?recall=true&recall=true");
  EXPECT_EQ(twice.status, 400) << twice.body;
}

TEST_F(HistoryTest, CursorIsTheCounterElseTheLastKeptEventElseZero) {
  const std::string a = "1-1", b = "2-2", c = "3-3";
  // Session `a` has three events and no counter, so its cursor is 3; `b` has events up to 2 and a
  // counter of 5, so the counter wins; `c` has neither and gets 0.
  store_rows({a, b, c},
             {event(a, 1, "r", "run.started", {}), event(a, 2, "r", "tool.started", {}),
              event(a, 3, "r", "run.finished", {{"status", "ok"}}), event(b, 1, "r", "run.started", {}),
              event(b, 2, "r", "tool.completed", {})},
             // b's last events were deltas, numbered but never kept.
             {{b, 5}});
  start();
  auto ha = history_json(a);
  EXPECT_EQ(ha.at("cursor"), 3);
  EXPECT_EQ(ha.at("events").as_array().size(), 3u);
  EXPECT_EQ(ha.at("messages").as_array().size(), 0u);
  auto hb = history_json(b);
  EXPECT_EQ(hb.at("cursor"), 5);
  // Numbers 3 to 5 were used but not kept, so the list ends at 2 while the cursor stands at 5.
  EXPECT_EQ(hb.at("events").as_array().back().at("seq"), 2);
  // Known to the store, no events and no transcript.
  EXPECT_EQ(history(c).body, R"({"cursor":0,"events":[],"messages":[]})");
}

TEST_F(HistoryTest, LiveEventsMoveTheCursorPastUnkeptDeltas) {
  write_transcript(transcript(kCliId), {meta(), user("q")});
  start();
  auto ingest = [&](const std::string& events) {
    auto r = http_request(
        serve_->port(), "POST", "/v1/sessions/" + kCliId + "/ingest",
        {{"Authorization", "Bearer " + serve_->token()}, {"Content-Type", "application/json"}},
        R"({"events":)" + events + "}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // The tool.started event takes number 1 and the delta takes 2. The delta moves the cursor but is
  // not kept, so the reply has cursor 2 with one event, and the next kept event gets 3, not 2.
  ingest(
      R"([{"type":"tool.started","run_id":null,"name":"run"},{"type":"assistant.delta","text":"x"}])");
  auto h = history_json(kCliId);
  EXPECT_EQ(h.at("cursor"), 2);
  ASSERT_EQ(h.at("events").as_array().size(), 1u);
  EXPECT_EQ(h.at("events").at(0).at("type"), "tool.started");
  ingest(R"([{"type":"tool.completed","exit":0}])");
  h = history_json(kCliId);
  EXPECT_EQ(h.at("cursor"), 3);
  ASSERT_EQ(h.at("events").as_array().size(), 2u);
  EXPECT_EQ(h.at("events").at(1).at("seq"), 3);
  EXPECT_EQ(h.at("messages").as_array().size(), 1u);
}

TEST_F(HistoryTest, TranscriptOnlySessionsAndUnknownOnes) {
  start();
  // Written after start: the server has never seen these sessions.
  write_transcript(transcript(kUuid), {meta(), user("first", 7)});
  auto h = history_json(kUuid);
  EXPECT_EQ(h.at("cursor"), 0);
  ASSERT_EQ(h.at("messages").as_array().size(), 1u);
  EXPECT_EQ(h.at("messages").at(0).at("seq"), 2);
  EXPECT_EQ(h.at("messages").at(0).at("content"), "first");

  ASSERT_TRUE(write_file(transcript(kCliId), ""));  // the directory exists by now
  // An empty transcript means that the session exists with nothing in it. The 404s below come from
  // a file that is absent and from a directory under the transcript's name.
  EXPECT_EQ(history(kCliId).body, R"({"cursor":0,"events":[],"messages":[]})");

  const std::string missing = R"({"error":{"code":"not_found","message":"session not found"}})";
  auto unknown = history("1700000000-1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, missing);
  fs::create_directories(transcript("1700000000-2"));
  auto directory = history("1700000000-2");
  EXPECT_EQ(directory.status, 404);
  EXPECT_EQ(directory.body, missing);
}

TEST_F(HistoryTest, TornLastLineIsSkippedAndACompleteBadLineFails) {
  start();
  fs::create_directories(sessions_dir());
  const std::string complete = lines_of({meta(), user("q"), answer("a")});
  // Cut inside a key and without a newline, as a record looks while it is still being written.
  const std::string torn = R"({"kind":"assistant","ts":5,"te)";
  ASSERT_TRUE(write_file(transcript(kCliId), complete + torn));
  auto h = history_json(kCliId);
  EXPECT_EQ(h.at("messages").as_array().size(), 2u);

  ASSERT_TRUE(write_file(transcript(kCliId), complete + torn + "\n"));
  auto r = history(kCliId);
  EXPECT_EQ(r.status, 500);
  auto error = json::parse(r.body).at("error");
  EXPECT_EQ(error.at("code"), "history_read");
  EXPECT_TRUE(error.at("message").as_string().starts_with("invalid JSONL record at physical line 4: "))
      << r.body;

  // A bad line in the middle fails too, by its physical number.
  ASSERT_TRUE(write_file(transcript(kCliId), lines_of({meta()}) + "\n{oops}\n" + lines_of({user("q")})));
  r = history(kCliId);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(json::parse(r.body).at("error").at("message").as_string().starts_with(
      "invalid JSONL record at physical line 3: "))
      << r.body;
}

// A complete line that is no record (appended by hand or by a tool the model
// ran), after one or several good records or between them: that session's
// history names the line, search passes over the session and finds the
// others', and the server serves on, also once started again on the data.
TEST_F(HistoryTest, ALineThatIsNoRecordFailsItsOwnSessionOnly) {
  fs::create_directories(sessions_dir());
  const std::string one = lines_of({meta(), user("иголка раз")});
  const std::string several = lines_of({meta(), user("иголка раз"), answer("иголка два"), user("ещё")});
  // `physical` is the bad line's number, counted from 1: `one` has 2 lines, which gives 3, and
  // `several` has 4, which gives 5. A good record in `tail` comes later and doesn't change it.
  struct Case {
    std::string head, line, tail;
    int physical;
  };
  std::vector<Case> cases;
  // The four lines are bad in different ways: no JSON, an unknown kind, JSON that is no object,
  // and a known kind with a field of the wrong type. With three placements each they make 12
  // sessions.
  for (const std::string line :
       {std::string("stray"), std::string(R"({"kind":"nope"})"), std::string("[1,2]"),
        std::string(R"({"kind":"user","ts":"x","text":"a","source":"cli","parts":[]})")}) {
    cases.push_back({one, line, "", 3});
    cases.push_back({several, line, "", 5});
    cases.push_back({one, line, lines_of({answer("иголка после")}), 3});
  }
  std::vector<std::string> bad_ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bad_ids.push_back("1700000001-" + std::to_string(100 + i));
    const Case& c = cases[i];
    ASSERT_TRUE(write_file(transcript(bad_ids.back()), c.head + c.line + "\n" + c.tail));
  }
  ASSERT_TRUE(write_file(transcript(kCliId), lines_of({meta(), user("иголка цела")})));

  const auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto r = history(bad_ids[i]);
      ASSERT_EQ(r.status, 500) << cases[i].line << " " << r.body;
      const auto error = json::parse(r.body).at("error");
      EXPECT_EQ(error.at("code"), "history_read");
      const std::string message(error.at("message").as_string());
      EXPECT_TRUE(message.starts_with(
          fmt::format("invalid JSONL record at physical line {}: ", cases[i].physical)))
          << message;
      EXPECT_NE(message.find(fmt::format("; строка {} файла ", cases[i].physical)), std::string::npos)
          << message;
    }
    auto found = http_request(serve_->port(), "GET", "/v1/search?q=%D0%B8%D0%B3%D0%BE%D0%BB%D0%BA%D0%B0",
                              {{"Authorization", "Bearer " + serve_->token()}});
    ASSERT_EQ(found.status, 200) << found.body;
    std::vector<std::string> ids;
    const json::value body = json::parse(found.body);
    for (const auto& hit : body.at("hits").as_array()) ids.emplace_back(hit.at("id").as_string());
    // The bad sessions hold good records that begin with the same word as the healthy one, so a
    // list of exactly `kCliId` shows that they were passed over whole, not just their bad line.
    EXPECT_EQ(ids, std::vector<std::string>{kCliId});
    EXPECT_EQ(roles(kCliId), (std::vector<std::string>{"user"}));
  };
  start();
  check("first start");
  // The first server has to be down before the second starts on the same home, and its exit status
  // of 0 shows that the bad transcripts did not crash it.
  EXPECT_EQ(serve_->stop(), 0) << serve_->stderr_text();
  start();
  check("started again");
}

// A complete line holding a bad value of 100 MB: the 500 names the value by
// its start and its size, not by the whole of it.
TEST_F(HistoryTest, AHugeBadValueIsQuotedByItsStartAndSize) {
  start();
  fs::create_directories(sessions_dir());
  // `100 << 20` is 104857600, the byte count expected in the message below.
  const std::string huge(std::size_t{100} << 20, 'x');
  const std::string bad = R"({"kind":"user","ts":")" + huge +
                          R"(","text":"a","source":"cli","parts":[]})";
  ASSERT_TRUE(write_file(transcript(kCliId), lines_of({meta()}) + bad + "\n" + lines_of({user("q")})));
  auto r = history(kCliId);
  EXPECT_EQ(r.status, 500);
  // The bound fails if the value is copied into the reply in full; the printed text is cut too, so
  // that a failure doesn't print 100 MB.
  EXPECT_LT(r.body.size(), 2000u) << r.body.substr(0, 2000);
  const std::string message(json::parse(r.body).at("error").at("message").as_string());
  EXPECT_TRUE(message.starts_with("invalid JSONL record at physical line 2: invalid type: string \"xxx"))
      << message;
  EXPECT_NE(message.find("\"… (104857600 байт), expected u64"), std::string::npos) << message;
}

TEST_F(HistoryTest, OneIdentifierRule) {
  start();
  struct Case {
    std::string in_url;
    int status;
  };
  // No session exists in this home, so 404 means that the id was accepted and looked up, while 400
  // means that its form was refused. A UUID passes with dashes, without them, in braces (%7B and
  // %7D) or after "urn:UUID:". The other form needs digits on both sides of a single dash, so
  // "1-2-3", "-12" and "12-" fail.
  const std::vector<Case> cases = {
      {kUuid, 404},
      {"0b5b2c1e3d4f4a5b8c6d7e8f9a0b1c2d", 404},
      {"%7B" + kUuid + "%7D", 404},
      {"urn:UUID:" + kUuid, 404},
      {"1700000000-4242", 404},
      {"1-2-3", 400},
      {"-12", 400},
      {"12-", 400},
      {"abc", 400},
      {"12a-3", 400},
      {"..", 400},
      {"1%2F2", 400},
  };
  const std::string invalid = R"({"error":{"code":"invalid","message":"invalid session id"}})";
  for (const auto& c : cases) {
    auto r = history(c.in_url);
    EXPECT_EQ(r.status, c.status) << c.in_url;
    if (c.status == 400) {
      EXPECT_EQ(r.body, invalid) << c.in_url;
    }
  }
}

}  // namespace
}  // namespace brelk::testing
