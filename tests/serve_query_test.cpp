// The context report and the search of a real `brelk serve` on 127.0.0.1,
// over fixture transcripts in its sessions directory.
#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "log/rec.h"
#include "platform/directory.h"
#include "platform/fs.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Written into the fixture's config.toml; the limit tests expect it back for a session that has no
// budget of its own.
constexpr std::uint64_t kConfiguredBudget = 64000;

// Gives each test its own home directory and its own server process. Tests put transcripts
// straight on disk under the server's home and then read them back over HTTP, so what they check
// is the server's reading of the files, with no model involved.
class ServeQueryTest : public ::testing::Test {
 protected:
  // The directories come first because an ofstream does not create its parent. The stream is a
  // temporary, so config.toml is flushed and closed at the end of that statement, before the
  // server process is started.
  ServeQueryTest() {
    fs::create_directories(home_.path() / "config");
    fs::create_directories(tools_dir());
    std::ofstream(home_.path() / "config" / "config.toml")
        << "context_budget = " << kConfiguredBudget << "\n"
        << "tools_dir = \"" << tools_dir().string() << "\"\n";
    serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  }

  // The constructor does not create this directory; the tests that need it make it themselves,
  // mostly through write_records.
  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }
  fs::path tools_dir() const { return home_.path() / "tools"; }
  // The id is not checked here, so a test can also plant files whose names are no session ids,
  // such as "notes".
  fs::path transcript(const std::string& id) const { return sessions_dir() / (id + ".jsonl"); }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return api_call(*serve_, method, target, body);
  }

  // A wrong status is recorded but does not stop the test, since a function returning a value
  // cannot use ASSERT. The body is parsed whatever the status, so it must be JSON: plain-text
  // refusals have to go through call() instead, or the parse throws.
  json::object get_json(const std::string& target, int status = 200) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    auto v = json::parse(r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }

  json::object context_of(const std::string& id) { return get_json("/v1/sessions/" + id + "/context"); }

  // The executable sits in a directory of its own name, tools/hello/hello for "hello". The script
  // is closed at the end of its statement and then gets the owner's execute bit, which a newly
  // written file lacks.
  void add_tool(const std::string& name) {
    fs::create_directories(tools_dir() / name);
    auto exe = tools_dir() / name / name;
    std::ofstream(exe) << "#!/bin/sh\necho 'говорит привет'\necho 'hello [имя]'\n";
    fs::permissions(exe, fs::perms::owner_all);
  }

  // Declared before serve_ so that it is destroyed after it: the server object goes away while its
  // home directory still exists.
  TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

// Throws when the key is absent or the number is negative or fractional, so a missing field fails
// the test and is not taken for zero.
std::uint64_t u64(const json::object& o, const char* key) {
  return o.at(key).to_number<std::uint64_t>();
}

// The counts matter to the tests: after the meta record come six messages, and the first assistant
// record makes two tool calls, answered by the results with ids c1 and c2. Adding or removing a
// record changes the 6 and 2 expected in the context report.
std::vector<Rec> small_conversation() {
  return {
      Rec::Meta{.ts = 1},
      Rec::System{.ts = 1, .text = "Ты помощник."},
      Rec::User{.ts = 2, .text = "сколько файлов в /tmp?", .source = "surface"},
      Rec::Assistant{
          .ts = 3,
          .text = "посмотрю",
          .tool_calls = {{"c1", "ls", R"({"args":["/tmp"]})"}, {"c2", "wc", R"({"args":["-l"]})"}}},
      Rec::ToolResult{.ts = 4,
                      .call_id = "c1",
                      .tool = "ls",
                      .argv = {"/tmp"},
                      .exit = 0,
                      .bytes = 2,
                      .ms = 1,
                      .body = {"a\nb"}},
      Rec::ToolResult{.ts = 4,
                      .call_id = "c2",
                      .tool = "wc",
                      .argv = {"-l"},
                      .exit = 0,
                      .bytes = 1,
                      .ms = 1,
                      .body = {"2"}},
      Rec::Assistant{.ts = 5, .text = "Два файла.", .tool_calls = {}},
  };
}

// One record per line, replacing what the path held, which lets a test rewrite a transcript
// between two requests. A failed ASSERT returns from this helper only; the calling test goes on.
void write_records(const fs::path& path, const std::vector<Rec>& records) {
  std::string text;
  for (const Rec& r : records) text += serialize_rec(r) + "\n";
  ASSERT_TRUE(make_directories(path.parent_path()));
  ASSERT_TRUE(write_file(path, text));
}

TEST_F(ServeQueryTest, ContextReportAddsUpWithSortedKeys) {
  write_records(transcript("1700000000-1"), small_conversation());
  auto r = call("GET", "/v1/sessions/1700000000-1/context");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Checked on the raw text, as the order of the keys on the wire is part of the expectation.
  // Images are 0 because no record here has parts.
  EXPECT_TRUE(r.body.starts_with(R"({"breakdown":{"images":0,"messages":)")) << r.body;
  auto report = json::parse(r.body).as_object();
  std::vector<std::string> reply_keys;
  for (const auto& kv : report) reply_keys.emplace_back(kv.key());
  EXPECT_EQ(reply_keys, (std::vector<std::string>{"breakdown", "limit"}));
  const auto& b = report.at("breakdown").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  // Iterating a boost::json object follows insertion order, so after parsing this is still the
  // order the server sent, not one made by the container.
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "messages", "messages_count", "system",
                                            "tool_calls", "tool_calls_count", "tool_results", "total"}));
  // The two counts are numbers of items, not sizes, and stay out of the total.
  EXPECT_EQ(u64(b, "total"), u64(b, "system") + u64(b, "messages") + u64(b, "tool_calls") +
                                 u64(b, "tool_results") + u64(b, "images"));
  EXPECT_EQ(u64(b, "tool_calls_count"), 2u);
  EXPECT_EQ(u64(b, "messages_count"), 6u);  // system, user, assistant, two results, assistant
  EXPECT_GT(u64(b, "tool_calls"), 2u * 8u);
  EXPECT_GT(u64(b, "tool_results"), 0u);
  // A transcript the command line wrote: the configured budget.
  EXPECT_EQ(u64(report, "limit"), kConfiguredBudget);
}

TEST_F(ServeQueryTest, ContextReportIsCalibratedByTheSessionsUsage) {
  auto records = small_conversation();
  write_records(transcript("1700000000-2"), records);
  // The baseline has to be read before the usage records are added. The same file is then
  // rewritten with the same conversation, so the usage is the only difference between the two
  // reports.
  auto raw = context_of("1700000000-2").at("breakdown").as_object();

  // Here the real input equals the estimate, a ratio of 100/100 = 1.0; the later record below
  // gives 150/100 = 1.5.
  records.push_back(Rec::Usage{.ts = 6,
                               .in_tok = 100,
                               .cached_tok = 0,
                               .out_tok = 1,
                               .cost_micro = 0,
                               .est_tok = 100});
  records.push_back(Rec::Usage{.ts = 7,
                               .in_tok = 150,
                               .cached_tok = 0,
                               .out_tok = 1,
                               .cost_micro = 0,
                               .est_tok = 100});
  write_records(transcript("1700000000-2"), records);
  auto calibrated = context_of("1700000000-2").at("breakdown").as_object();

  // A weighted mean of the ratios: the newest, 1.5, weighs 1 and the one before it 0.7, so 2.2 /
  // 1.7 is about 1.294. A raw part of 10 becomes 12.94 and is rounded to 13.
  const double factor = (1.5 * 1.0 + 1.0 * 0.7) / 1.7;
  std::uint64_t total = 0;
  for (const char* key : {"system", "messages", "tool_calls", "tool_results", "images"}) {
    auto want = static_cast<std::uint64_t>(std::round(static_cast<double>(u64(raw, key)) * factor));
    EXPECT_EQ(u64(calibrated, key), want) << key;
    // The total is the sum of the rounded parts, not the rounded raw total. Two parts of 1 would
    // each stay 1 and add up to 2, while 2 * 1.294 would round to 3.
    total += want;
  }
  EXPECT_EQ(u64(calibrated, "total"), total);
  // Calibration scales sizes only; the numbers of messages and calls stay as they were.
  EXPECT_EQ(u64(calibrated, "messages_count"), u64(raw, "messages_count"));
  EXPECT_EQ(u64(calibrated, "tool_calls_count"), u64(raw, "tool_calls_count"));
}

TEST_F(ServeQueryTest, ContextReportCountsImagesApart) {
  auto png = home_.path() / "shot.png";
  ASSERT_TRUE(write_file(png, "PNG-bytes"));
  Part image{.kind = "image",
             .path = png.string(),
             .mime = "image/png",
             .bytes = 9,
             .width = 1,
             .height = 1};
  // Unlike the picture, this file is never written to disk, so the report has to cope with the
  // record alone.
  Part note{.kind = "file",
            .path = (home_.path() / "notes.txt").string(),
            .mime = "text/plain",
            .bytes = 4};
  write_records(transcript("1700000000-3"), {Rec::Meta{.ts = 1}, Rec::System{.ts = 1, .text = "s"},
                                             Rec::User{.ts = 2,
                                                       .text = "две картинки и заметка",
                                                       .source = "surface",
                                                       .parts = {image, image, note}}});
  auto b = context_of("1700000000-3").at("breakdown").as_object();
  // Two image parts at 4096 each, though the record declares a picture of 1 by 1 and 9 bytes.
  EXPECT_EQ(u64(b, "images"), 8192u);
  EXPECT_GT(u64(b, "messages"), 0u);  // the caption and the note, not the images
  // The system and the user record; parts do not count as messages of their own.
  EXPECT_EQ(u64(b, "messages_count"), 2u);
}

TEST_F(ServeQueryTest, ContextReportCountsTheRegistryToolsWithTheCalls) {
  write_records(transcript("1700000000-4"), small_conversation());
  auto without = context_of("1700000000-4").at("breakdown").as_object();
  add_tool("hello");
  // The registry is loaded afresh for every report.
  auto with = context_of("1700000000-4").at("breakdown").as_object();
  // The transcript is the same in both reports, so the difference is what the new tool adds. It is
  // charged to tool_calls, while tool_calls_count still counts only the calls made in the
  // conversation.
  const std::uint64_t added = u64(with, "tool_calls") - u64(without, "tool_calls");
  EXPECT_GT(added, 8u);
  EXPECT_EQ(u64(with, "total") - u64(without, "total"), added);
  for (const char* key :
       {"system", "messages", "tool_results", "images", "messages_count", "tool_calls_count"}) {
    EXPECT_EQ(u64(with, key), u64(without, key)) << key;
  }
}

TEST_F(ServeQueryTest, ContextLimitIsTheSessionsOwnBudgetElseTheConfiguredOne) {
  struct Case {
    // Spliced into the request body right after the surface field, hence the leading comma. A
    // budget of 0 is expected to act like no budget at all.
    std::string extra;
    std::uint64_t limit;
  } cases[] = {
      {R"(,"context_budget":50000)", 50000},
      {R"(,"context_budget":0)", kConfiguredBudget},
      {"", kConfiguredBudget},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The last digit changes with n, giving each request a distinct command_id of full UUID
    // length; this holds for up to ten cases.
    std::string command = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2" + std::to_string(n++);
    auto created = call("POST", "/v1/sessions",
                        R"({"command_id":")" + command + R"(","surface":"tui")" + c.extra + "}");
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id(json::parse(created.body).at("id").as_string());
    EXPECT_EQ(u64(context_of(id), "limit"), c.limit) << c.extra;
  }
}

TEST_F(ServeQueryTest, ContextLimitFollowsTheConfigurationFile) {
  write_records(transcript("1700000000-5"), small_conversation());
  EXPECT_EQ(u64(context_of("1700000000-5"), "limit"), kConfiguredBudget);
  // Opening the stream truncates the file, so tools_dir has to be written again as well. The
  // running server is expected to show the new limit without a restart.
  std::ofstream(home_.path() / "config" / "config.toml")
      << "context_budget = 32000\n"
      << "tools_dir = \"" << tools_dir().string() << "\"\n";
  EXPECT_EQ(u64(context_of("1700000000-5"), "limit"), 32000u);
}

TEST_F(ServeQueryTest, ContextRefusesBadIdsAndMissingTranscripts) {
  // A directory bearing a transcript's name: the path exists, yet the answer must be the same as
  // for an absent session.
  ASSERT_TRUE(make_directories(sessions_dir() / "1700000000-9.jsonl"));
  struct Case {
    std::string id;
    int status;
    std::string code, message;
  } cases[] = {
      {"abc", 400, "invalid", "invalid session id"},
      {"1234567890-1234", 404, "not_found", "session not found"},
      {"0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d", 404, "not_found", "session not found"},
      {"1700000000-9", 404, "not_found", "session not found"},  // a directory
      {"..%2F..%2Fx", 400, "invalid", "invalid session id"},
  };
  // A malformed id gives 400, a well-formed one without a transcript 404. In the last case the
  // slashes are percent-encoded, so the id arrives as one path segment and is refused as an id.
  for (const auto& c : cases) {
    auto body = get_json("/v1/sessions/" + c.id + "/context", c.status);
    ASSERT_TRUE(body.contains("error")) << c.id;
    EXPECT_EQ(body.at("error").at("code"), c.code.c_str()) << c.id;
    EXPECT_EQ(body.at("error").at("message"), c.message.c_str()) << c.id;
  }
  write_records(transcript("1700000000-8"), small_conversation());
  // The second line holds the byte 0xFF, which can never occur in UTF-8. The transcript exists but
  // cannot be read, which is expected to be a 500 and not a 404.
  ASSERT_TRUE(write_file(transcript("1700000000-8"), serialize_rec(Rec::Meta{.ts = 1}) +
                                                         "\n{\"kind\":\"user\",\"text\":\"\xff\"}\n"));
  auto broken = get_json("/v1/sessions/1700000000-8/context", 500);
  EXPECT_EQ(broken.at("error").at("code"), "history_read");
  // Sent without a token. The same broken transcript gave 500 above, so a 401 here shows that
  // authorization is settled before the outcome of the read.
  auto unauthorized = http_request(serve_->port(), "GET", "/v1/sessions/1700000000-8/context");
  EXPECT_EQ(unauthorized.status, 401);
}

// Search.

std::string encoded(std::string_view text) {
  std::string out;
  // Goes byte by byte, so a Cyrillic letter becomes two escapes: "п" is D0 BF and gives %D0%BF.
  // The unsigned type keeps bytes above 127 from reaching isalnum as negative values, which would
  // be undefined.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A value that is no string is serialized instead of throwing, so a failed comparison shows what
// was really there.
std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
}

Rec said(std::string text, std::uint64_t ts = 2) {
  return Rec::User{.ts = ts, .text = std::move(text), .source = "cli"};
}
Rec replied(std::string text, std::uint64_t ts = 3) {
  return Rec::Assistant{.ts = ts, .text = std::move(text), .tool_calls = {}};
}

class ServeSearchTest : public ServeQueryTest {
 protected:
  // The time is set after the write, because writing updates it. Search results are ordered by
  // this time, newest first, and report it as updated_at.
  void session(const std::string& id, const std::vector<Rec>& records, std::int64_t mtime) {
    write_records(transcript(id), records);
    set_mtime(transcript(id), mtime);
  }
  // A reply without "hits" yields an empty array, so a caller expecting none passes this far;
  // get_json has still recorded any status other than 200.
  json::array hits(const std::string& query) {
    auto body = get_json("/v1/search?" + query);
    return body.contains("hits") ? body.at("hits").as_array() : json::array{};
  }
  std::vector<std::string> hit_ids(const std::string& query) {
    std::vector<std::string> ids;
    for (const auto& h : hits(query)) ids.emplace_back(h.at("id").as_string());
    return ids;
  }
};

TEST_F(ServeSearchTest, FindsCyrillicAndAsciiInAnyCase) {
  session("1700000001-1",
          {Rec::Meta{.ts = 1}, said("Почини ПАРСЕР конфигурации"),
           replied("Готово: parser теперь читает TOML")},
          1000);
  session("1700000001-2", {Rec::Meta{.ts = 1}, said("совсем о другом")}, 2000);
  // Encoded as clients send it: a raw byte outside ASCII is no URI's.
  for (const std::string& q : {encoded("парсер"), encoded("ПАРСЕР"),
                               std::string("%20%20%D0%9F%D0%B0%D1%80%D1%81%D0%B5%D1%80%20")}) {
    EXPECT_EQ(hit_ids("q=" + q), (std::vector<std::string>{"1700000001-1"})) << q;
  }
  auto found = hits("q=ToMl");
  ASSERT_EQ(found.size(), 1u);
  const auto& hit = found[0].as_object();
  auto r = call("GET", "/v1/search?q=toml");
  // seq is the record's place in the transcript counted from 1: meta 1, user 2, assistant 3.
  EXPECT_TRUE(r.body.starts_with(
      R"({"hits":[{"id":"1700000001-1","matches":[{"role":"assistant","seq":3,"snippet":)"))
      << r.body;
  EXPECT_EQ(hit.at("surface"), "local");
  EXPECT_TRUE(hit.at("title").is_string());  // the facts' title from the first user text
  // The file's modification time, not the time of a record, which is at most 3 here.
  EXPECT_EQ(hit.at("updated_at").to_number<std::uint64_t>(), 1000u);
  const auto& match = hit.at("matches").at(0).as_object();
  EXPECT_EQ(match.at("snippet"), "Готово: parser теперь читает TOML");
  EXPECT_EQ(match.at("ts").to_number<std::uint64_t>(), 3u);
}

TEST_F(ServeSearchTest, SnippetsAreCutAroundTheFirstPlaceOfEachMessage) {
  const std::string before(100, 'a');
  const std::string after(100, 'b');
  std::vector<Rec> records = {Rec::Meta{.ts = 1}, said("иголка в начале сообщения"),
                              replied(before + "ИГОЛКА" + after)};
  // Each of these holds the word twice yet may give only one match, at its first place. With the
  // two records above that makes five matching messages, of which the first three in transcript
  // order are returned.
  for (int i = 0; i < 3; ++i) records.push_back(said("ещё иголка и иголка " + std::to_string(i)));
  session("1700000002-1", records, 1000);
  auto found = hits("q=" + encoded("иголка"));
  ASSERT_EQ(found.size(), 1u);
  const auto& matches = found[0].at("matches").as_array();
  ASSERT_EQ(matches.size(), 3u);  // of five matching messages
  EXPECT_EQ(matches[0].at("snippet"), "иголка в начале сообщения");
  EXPECT_EQ(matches[0].at("seq").to_number<int>(), 2);
  // Up to 40 characters before the match and 60 after it, with no ellipsis. The cut counts
  // characters, not bytes: the match itself is 6 characters but 12 bytes.
  EXPECT_EQ(str(matches[1].at("snippet")), std::string(40, 'a') + "ИГОЛКА" + std::string(60, 'b'));
  EXPECT_EQ(matches[1].at("role"), "assistant");
  EXPECT_EQ(matches[2].at("snippet"), "ещё иголка и иголка 0");
  // The fourth record, although its ts is 2: seq comes from the position, not from the time.
  EXPECT_EQ(matches[2].at("seq").to_number<int>(), 4);
}

TEST_F(ServeSearchTest, OnlyTheConversationAndTheTitleAreSearched) {
  // The word occurs here only in the reasoning, a tool result and a recall record, none of which
  // is searched, so this session must not be found.
  session("1700000003-1",
          {Rec::Meta{.ts = 1}, said("покажи файлы"),
           Rec::Assistant{.ts = 3,
                          .text = "смотрю",
                          .tool_calls = {{"c1", "ls", "{}"}},
                          .reasoning = "нужен секретный ключ"},
           Rec::ToolResult{.ts = 4,
                           .call_id = "c1",
                           .tool = "ls",
                           .argv = {},
                           .exit = 0,
                           .bytes = 6,
                           .ms = 1,
                           .body = {"секретный.txt"}},
           Rec::Recall{.ts = 5, .text = "секретный рецепт"}},
          1000);
  session("1700000003-2", {Rec::Meta{.ts = 1, .title = "Секретный проект"}, said("привет")}, 2000);
  // This session and "notes" contain the word in a user message and are the newest of all, so they
  // would lead the list if files with such names were searched.
  session("1700000003-3-review", {Rec::Meta{.ts = 1}, said("секретный")}, 3000);
  session("notes", {Rec::Meta{.ts = 1}, said("секретный")}, 3000);
  session("1700000003-4",
          {Rec::Meta{.ts = 1},
           Rec::Steer{.ts = 2, .from = "human", .via = "steer", .text = "секретный шаг"}},
          500);
  auto found = hits("q=" + encoded("СЕКРЕТНЫЙ"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].at("id"), "1700000003-2");
  // A hit by title alone carries an empty list of matches. It comes first because its time, 2000,
  // is later than 500.
  EXPECT_EQ(found[0].at("matches"), json::array{});
  EXPECT_EQ(found[0].at("title"), "Секретный проект");
  EXPECT_EQ(found[1].at("id"), "1700000003-4");  // steering counts as the user's
  EXPECT_EQ(found[1].at("matches").at(0).at("role"), "user");
}

TEST_F(ServeSearchTest, LimitsAndTies) {
  // Five sessions more than the largest reply, with rising times, so number 204 is the newest.
  for (int i = 0; i < 205; ++i) {
    session("1700000100-" + std::to_string(i), {Rec::Meta{.ts = 1}, said("общее слово")}, 1000 + i);
  }
  // Without a limit 50 hits come back; a larger request is cut to 200 although 205 sessions match,
  // and 0 is a valid limit that returns nothing.
  EXPECT_EQ(hits("q=" + encoded("общее")).size(), 50u);
  EXPECT_EQ(hits("q=" + encoded("общее") + "&limit=1000").size(), 200u);
  EXPECT_EQ(hits("q=" + encoded("общее") + "&limit=0").size(), 0u);
  // %2B is an encoded plus sign, so the limit reads "+2" and is accepted as 2.
  EXPECT_EQ(hit_ids("q=" + encoded("общее") + "&limit=%2B2"),
            (std::vector<std::string>{"1700000100-204", "1700000100-203"}));

  // Equal times: the order of the directory listing.
  for (int i = 0; i < 4; ++i) {
    session("1700000200-" + std::to_string(i), {Rec::Meta{.ts = 1}, said("редкость")}, 5000);
  }
  auto listed = list_directory(sessions_dir());
  ASSERT_TRUE(listed);
  std::vector<std::string> expected;
  for (const auto& name : *listed) {
    // Drops the six characters of ".jsonl" to turn the file name into an id. The names are left in
    // listing order; sorting them would defeat the comparison.
    if (name.starts_with("1700000200-")) expected.push_back(name.substr(0, name.size() - 6));
  }
  EXPECT_EQ(hit_ids("q=" + encoded("редкость")), expected);
}

TEST_F(ServeSearchTest, AMatchAcrossTheRawPieceBoundaryIsFound) {
  // The needle's first character, 3 bytes in the file, starts one byte
  // before the first 256 KiB end.
  const std::string needle = "\xe2\x84\x96 ГРАНИЦА";  // "№ ГРАНИЦА"
  std::string head = serialize_rec(Rec::Meta{.ts = 1}) + "\n";
  const std::string prefix = R"({"kind":"user","ts":2,"text":")";
  // Head, prefix and padding together take 262143 bytes, so the needle's first byte is the last
  // one of the first 262144 and its other two bytes fall into the next piece. The padding is
  // ASCII, one byte per character, which keeps the sum exact.
  const std::size_t pad = 262144 - 1 - head.size() - prefix.size();
  std::string text = std::string(pad, 'x') + needle + " и дальше";
  std::string file = head + serialize_rec(said(text)) + "\n";
  // Guards the arithmetic: the prefix is typed by hand and must equal what serialize_rec writes
  // before the text. If the record's format changes, the test stops here instead of passing
  // without a split character.
  ASSERT_EQ(file.substr(262143, 3), "\xe2\x84\x96");
  ASSERT_TRUE(make_directories(sessions_dir()));
  ASSERT_TRUE(write_file(transcript("1700000300-1"), file));
  auto found = hits("q=" + encoded("№ граница"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(str(found[0].at("matches").at(0).at("snippet")),
            std::string(40, 'x') + needle + " и дальше");
}

TEST_F(ServeSearchTest, QueryRefusalsAndTheMissingDirectory) {
  struct Case {
    std::string query;
    int status;
  } refused[] = {{"", 400},
                 {"limit=5", 400},
                 {"q=a&limit=-1", 400},
                 {"q=a&limit=x", 400},
                 {"q=a&q=b", 400},
                 {"q=a&limit=99999999999999999999", 400}};
  for (const auto& c : refused) {
    // Uses call() because these refusals are plain text, which get_json could not parse.
    auto r = call("GET", "/v1/search?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_TRUE(r.header("content-type").starts_with("text/plain")) << c.query;
  }
  fs::remove_all(sessions_dir());
  // A blank query is answered with no hits even though the directory is gone, while a real query
  // below reports the missing directory as a 500.
  auto blank = call("GET", "/v1/search?q=%20%20%20");
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.body, R"({"hits":[]})");
  auto missing = get_json("/v1/search?q=x", 500);
  EXPECT_EQ(missing.at("error").at("code"), "storage");
  EXPECT_EQ(missing.at("error").at("message"), "sessions directory is missing");
  // Without a token the answer is 401, not the storage error, so the state of the directory is not
  // revealed.
  EXPECT_EQ(http_request(serve_->port(), "GET", "/v1/search?q=x").status, 401);
}

}  // namespace
}  // namespace brelk::testing
