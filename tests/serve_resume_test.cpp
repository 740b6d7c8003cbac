// A run of a real `brelk serve` looked at in the middle of its answer: the
// history reply carries what the answer in flight has streamed so far, with
// the event number it stands at, so a client that reads the history and
// then follows the session's stream after that number has the whole answer
// once. The scripted model holds the answer back at a gate the test opens,
// so the history is always read mid-answer.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "tests/support/chat_frames.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::vector<std::string> kBeforeGate = {"Пер", "вая ", "часть. "};
const std::vector<std::string> kAfterGate = {"Вторая ", "часть."};
const std::string kReasoning = "сначала подумаю";

// A reply that streams its reasoning and the pieces before the gate, waits
// for `gate` to exist, and then streams the rest and ends.
json::value gated_answer(const fs::path& gate) {
  json::array frames;
  frames.push_back(json::value(testing::chat_chunk({{"role", "assistant"}, {"content", ""}})));
  frames.push_back(json::value(testing::chat_chunk({{"reasoning", kReasoning}})));
  for (const std::string& piece : kBeforeGate)
    frames.push_back(json::value(testing::chat_chunk({{"content", piece}})));
  bool first = true;
  for (const std::string& piece : kAfterGate) {
    json::object frame{{"text", testing::chat_chunk({{"content", piece}})}};
    if (first) frame["await_file"] = gate.string();
    first = false;
    frames.push_back(std::move(frame));
  }
  frames.push_back(json::value(testing::chat_chunk({}, "stop")));
  testing::end_chat_stream(frames);
  return json::object{{"kind", "sse"}, {"frames", frames}};
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

std::uint64_t seq_of(const json::value& event) { return event.at("seq").to_number<std::uint64_t>(); }
std::string text_of(const json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

class ResumeTest : public ::testing::Test {
 protected:
  // The model first answers with a tool call and a word about it, then
  // with the gated answer.
  void SetUp() override {
    json::array script;
    script.push_back(json::parse(R"({"kind": "tool_calls", "content": "Проверю.",
                                     "calls": [{"name": "run", "id": "call-1", "arguments": {"command": "true"}}]})"));
    script.push_back(gated_answer(gate()));
    model_ = std::make_unique<ModelServer>(json::serialize(script));
    write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
  }
  void TearDown() override { (void)write_file(gate(), ""); }

  fs::path gate() const { return home_.path() / "gate"; }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return http_request(
        serve_->port(), method, target,
        {{"Authorization", "Bearer " + serve_->token()}, {"Content-Type", "application/json"}}, body);
  }
  json::object history(const std::string& session) {
    auto r = call("GET", "/v1/sessions/" + session + "/history");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
  }

  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

TEST_F(ResumeTest, HistoryMidAnswerCarriesItAndTheStreamAfterItsCursorGoesOnWithoutGapOrRepeat) {
  auto created = call("POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = text_of(json::parse(created.body), "id");
  SessionEvents watching(serve_->port(), serve_->token(), session);
  ASSERT_TRUE(watching.wait_head());
  auto posted = call("POST", "/v1/sessions/" + session + "/messages",
                     R"({"command_id":"1-2","text":"расскажи"})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  const std::string run = text_of(json::parse(posted.body), "run_id");

  // Up to the gate: the tool's step, then the second answer's reasoning and
  // first pieces.
  ASSERT_FALSE(watching.next("tool.completed").is_null());
  std::string seen;
  while (seen != joined(kBeforeGate)) {
    json::value e = watching.next("assistant.delta");
    ASSERT_FALSE(e.is_null());
    if (text_of(e, "kind") == "content") seen += text_of(e, "text");
  }

  const json::object mid = history(session);
  ASSERT_TRUE(mid.contains("running")) << json::serialize(mid);
  const json::object& running = mid.at("running").as_object();
  EXPECT_EQ(text_of(running, "run_id"), run);
  EXPECT_EQ(text_of(running, "text"), joined(kBeforeGate));
  EXPECT_EQ(text_of(running, "reasoning"), kReasoning);
  EXPECT_EQ(json::serialize(running.at("tools")),
            R"([{"args":"{\"command\":\"true\"}","call_id":"call-1","name":"run"}])");
  const std::uint64_t cursor = mid.at("cursor").to_number<std::uint64_t>();
  EXPECT_EQ(running.at("seq").to_number<std::uint64_t>(), cursor);
  // The step before is in the transcript already, and only there.
  const json::array& messages = mid.at("messages").as_array();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().at("role"), "tool") << json::serialize(messages);
  bool said_before = false;
  for (const auto& m : messages) said_before = said_before || m.at("content") == "Проверю.";
  EXPECT_TRUE(said_before) << json::serialize(messages);

  // A client that came back now follows from the cursor.
  SessionEvents resumed(serve_->port(), serve_->token(), session, cursor);
  ASSERT_TRUE(resumed.wait_head());
  ASSERT_TRUE(write_file(gate(), ""));
  std::string rest;
  std::string completed;
  for (;;) {
    json::value e = resumed.next();
    ASSERT_FALSE(e.is_null()) << "the stream ended before the run did";
    EXPECT_GT(seq_of(e), cursor) << json::serialize(e);
    const std::string type = text_of(e, "type");
    if (type == "assistant.delta" && text_of(e, "kind") == "content") rest += text_of(e, "text");
    if (type == "assistant.completed") completed = text_of(e, "text");
    if (type == "run.finished") break;
  }
  const std::string whole = joined(kBeforeGate) + joined(kAfterGate);
  EXPECT_EQ(text_of(running, "text") + rest, whole);
  EXPECT_EQ(completed, whole);

  // Once the run is over the answer is the transcript's, and nothing runs.
  const json::object after = history(session);
  EXPECT_FALSE(after.contains("running")) << json::serialize(after);
  EXPECT_EQ(text_of(after.at("messages").as_array().back(), "content"), whole);
}

}  // namespace
}  // namespace brelk::testing
