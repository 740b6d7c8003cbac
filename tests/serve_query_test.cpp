// The context report and the search of a real `brelk serve` on 127.0.0.1,
// over fixture transcripts in its sessions directory.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "log/rec.h"
#include "platform/fs.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr std::uint64_t kConfiguredBudget = 64000;

class ServeQueryTest : public ::testing::Test {
 protected:
  ServeQueryTest() {
    fs::create_directories(home_.path() / "config");
    fs::create_directories(tools_dir());
    std::ofstream(home_.path() / "config" / "config.toml")
        << "context_budget = " << kConfiguredBudget << "\n"
        << "tools_dir = \"" << tools_dir().string() << "\"\n";
    serve_ = std::make_unique<ServeProcess>(ServeOptions{.home = home_.path()});
  }

  fs::path sessions_dir() const { return home_.path() / "data" / "sessions"; }
  fs::path tools_dir() const { return home_.path() / "tools"; }
  fs::path transcript(const std::string& id) const { return sessions_dir() / (id + ".jsonl"); }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + serve_->token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return http_request(serve_->port(), method, target, headers, body);
  }

  json::object get_json(const std::string& target, int status = 200) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    auto v = json::parse(r.body);
    return v.is_object() ? v.as_object() : json::object{};
  }

  json::object context_of(const std::string& id) {
    return get_json("/v1/sessions/" + id + "/context");
  }

  void add_tool(const std::string& name) {
    fs::create_directories(tools_dir() / name);
    auto exe = tools_dir() / name / name;
    std::ofstream(exe) << "#!/bin/sh\necho 'говорит привет'\necho 'hello [имя]'\n";
    fs::permissions(exe, fs::perms::owner_all);
  }

  TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

std::uint64_t u64(const json::object& o, const char* key) { return o.at(key).to_number<std::uint64_t>(); }

std::vector<Rec> small_conversation() {
  return {
      Rec::Meta{.ts = 1},
      Rec::System{.ts = 1, .text = "Ты помощник."},
      Rec::User{.ts = 2, .text = "сколько файлов в /tmp?", .source = "surface"},
      Rec::Assistant{.ts = 3, .text = "посмотрю",
                     .tool_calls = {{"c1", "ls", R"({"args":["/tmp"]})"},
                                    {"c2", "wc", R"({"args":["-l"]})"}}},
      Rec::ToolResult{.ts = 4, .call_id = "c1", .tool = "ls", .argv = {"/tmp"}, .exit = 0,
                      .bytes = 2, .ms = 1, .body = {"a\nb"}},
      Rec::ToolResult{.ts = 4, .call_id = "c2", .tool = "wc", .argv = {"-l"}, .exit = 0,
                      .bytes = 1, .ms = 1, .body = {"2"}},
      Rec::Assistant{.ts = 5, .text = "Два файла.", .tool_calls = {}},
  };
}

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
  EXPECT_TRUE(r.body.starts_with(R"({"breakdown":{"images":0,"messages":)")) << r.body;
  auto report = json::parse(r.body).as_object();
  const auto& b = report.at("breakdown").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : b) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"images", "messages", "messages_count", "system",
                                            "tool_calls", "tool_calls_count", "tool_results",
                                            "total"}));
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
  auto raw = context_of("1700000000-2").at("breakdown").as_object();

  records.push_back(Rec::Usage{.ts = 6, .in_tok = 100, .cached_tok = 0, .out_tok = 1,
                               .cost_micro = 0, .est_tok = 100});
  records.push_back(Rec::Usage{.ts = 7, .in_tok = 150, .cached_tok = 0, .out_tok = 1,
                               .cost_micro = 0, .est_tok = 100});
  write_records(transcript("1700000000-2"), records);
  auto calibrated = context_of("1700000000-2").at("breakdown").as_object();

  const double factor = (1.5 * 1.0 + 1.0 * 0.7) / 1.7;
  std::uint64_t total = 0;
  for (const char* key : {"system", "messages", "tool_calls", "tool_results", "images"}) {
    auto want = static_cast<std::uint64_t>(std::round(static_cast<double>(u64(raw, key)) * factor));
    EXPECT_EQ(u64(calibrated, key), want) << key;
    total += want;
  }
  EXPECT_EQ(u64(calibrated, "total"), total);
  EXPECT_EQ(u64(calibrated, "messages_count"), u64(raw, "messages_count"));
  EXPECT_EQ(u64(calibrated, "tool_calls_count"), u64(raw, "tool_calls_count"));
}

TEST_F(ServeQueryTest, ContextReportCountsImagesApart) {
  auto png = home_.path() / "shot.png";
  ASSERT_TRUE(write_file(png, "PNG-bytes"));
  Part image{.kind = "image", .path = png.string(), .mime = "image/png", .bytes = 9,
             .width = 1, .height = 1};
  Part note{.kind = "file", .path = (home_.path() / "notes.txt").string(), .mime = "text/plain",
            .bytes = 4};
  write_records(transcript("1700000000-3"),
                {Rec::Meta{.ts = 1}, Rec::System{.ts = 1, .text = "s"},
                 Rec::User{.ts = 2, .text = "две картинки и заметка", .source = "surface",
                           .parts = {image, image, note}}});
  auto b = context_of("1700000000-3").at("breakdown").as_object();
  EXPECT_EQ(u64(b, "images"), 8192u);
  EXPECT_GT(u64(b, "messages"), 0u);  // the caption and the note, not the images
  EXPECT_EQ(u64(b, "messages_count"), 2u);
}

TEST_F(ServeQueryTest, ContextReportAddsTheRegistryToolsToCallsAndTotal) {
  write_records(transcript("1700000000-4"), small_conversation());
  auto without = context_of("1700000000-4").at("breakdown").as_object();
  add_tool("hello");
  // The registry is loaded afresh for every report.
  auto with = context_of("1700000000-4").at("breakdown").as_object();
  const std::uint64_t added = u64(with, "tool_calls") - u64(without, "tool_calls");
  EXPECT_GT(added, 8u);
  EXPECT_EQ(u64(with, "total") - u64(without, "total"), added);
  for (const char* key : {"system", "messages", "tool_results", "images", "messages_count",
                          "tool_calls_count"}) {
    EXPECT_EQ(u64(with, key), u64(without, key)) << key;
  }
}

TEST_F(ServeQueryTest, ContextLimitIsTheSessionsOwnBudgetElseTheConfiguredOne) {
  struct Case {
    std::string extra;
    std::uint64_t limit;
  } cases[] = {
      {R"(,"context_budget":50000)", 50000},
      {R"(,"context_budget":0)", kConfiguredBudget},
      {"", kConfiguredBudget},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string command = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2" + std::to_string(n++);
    auto created = call("POST", "/v1/sessions",
                        R"({"command_id":")" + command + R"(","surface":"tui")" + c.extra + "}");
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id(json::parse(created.body).at("id").as_string());
    EXPECT_EQ(u64(context_of(id), "limit"), c.limit) << c.extra;
  }
}

TEST_F(ServeQueryTest, ContextRefusesBadIdsAndMissingTranscripts) {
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
  for (const auto& c : cases) {
    auto body = get_json("/v1/sessions/" + c.id + "/context", c.status);
    ASSERT_TRUE(body.contains("error")) << c.id;
    EXPECT_EQ(body.at("error").at("code"), c.code.c_str()) << c.id;
    EXPECT_EQ(body.at("error").at("message"), c.message.c_str()) << c.id;
  }
  write_records(transcript("1700000000-8"), small_conversation());
  ASSERT_TRUE(write_file(transcript("1700000000-8"),
                         serialize_rec(Rec::Meta{.ts = 1}) + "\n{\"kind\":\"user\",\"text\":\"\xff\"}\n"));
  auto broken = get_json("/v1/sessions/1700000000-8/context", 500);
  EXPECT_EQ(broken.at("error").at("code"), "history_read");
  auto unauthorized = http_request(serve_->port(), "GET", "/v1/sessions/1700000000-8/context");
  EXPECT_EQ(unauthorized.status, 401);
}

}  // namespace
}  // namespace brelk::testing
