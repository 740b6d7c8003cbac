// Event numbers of a real `brelk serve` that is killed outright in the middle
// of a streamed answer and started again on the same home: a client that
// resumes after the last number it saw gets every later event once, each
// numbered above it. The kill is placed by the number of deltas the client
// has read; the model's answer never ends by itself, so the run is always
// still going when the server dies.
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "store/store_open.h"
#include "store/store_write.h"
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

constexpr int kPieces = 300;

std::string chunk(const json::object& delta, const json::value& finish = nullptr) {
  json::object choice{{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
  return "data: " + json::serialize(json::object{{"choices", json::array{choice}}}) + "\n\n";
}

// kPieces content deltas, then an end that comes only after the test is over.
json::value endless_answer() {
  json::array frames;
  frames.push_back(json::value(chunk({{"role", "assistant"}, {"content", ""}})));
  frames.push_back(
      json::object{{"text", chunk({{"content", "слово "}})}, {"repeat", kPieces}, {"delay_ms", 2}});
  frames.push_back(json::object{{"text", chunk({}, "stop")}, {"delay_ms", 600000}});
  return json::object{{"kind", "sse"}, {"frames", frames}};
}

std::uint64_t seq_of(const json::value& event) { return event.at("seq").to_number<std::uint64_t>(); }
std::string type_of(const json::value& event) { return std::string(event.at("type").as_string()); }
std::string run_of(const json::value& event) {
  const json::value& run = event.at("run_id");
  return run.is_string() ? std::string(run.as_string()) : "";
}

class EventNumbersTest : public ::testing::Test {
 protected:
  void start(const std::string& script) {
    model_ = std::make_unique<ModelServer>(script);
    write_serve_config(home_.path(), model_->base_url());
    serve_ = std::make_unique<ServeProcess>(options());
  }

  ServeOptions options() const {
    return ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()};
  }

  void kill_and_restart() {
    int status = serve_->stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The next server announces its own port.
    fs::remove(serve_->ready_file());
    serve_ = std::make_unique<ServeProcess>(options());
  }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body) {
    return http_request(
        serve_->port(), method, target,
        {{"Authorization", "Bearer " + serve_->token()}, {"Content-Type", "application/json"}}, body);
  }

  std::string create_session() {
    auto r = call("POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(json::parse(r.body).at("id").as_string());
  }

  // The run id of the message's run.
  std::string post(const std::string& session, const std::string& command_id) {
    json::object body{{"command_id", command_id}, {"text", "расскажи"}};
    auto r = call("POST", "/v1/sessions/" + session + "/messages", json::serialize(body));
    EXPECT_EQ(r.status, 202) << r.body;
    auto reply = json::parse(r.body);
    EXPECT_EQ(reply.at("state"), "applied") << r.body;
    return std::string(reply.at("run_id").as_string());
  }

  // A run's end puts its session back to idle just after its last event;
  // a message posted before would join the run instead of starting one.
  void wait_idle(const std::string& session) {
    for (int i = 0; i < 1200; ++i) {
      auto r = http_request(serve_->port(), "GET", "/v1/sessions/" + session,
                            {{"Authorization", "Bearer " + serve_->token()}});
      if (r.status == 200 && json::parse(r.body).at("state") == "idle") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the session never came back to idle";
  }

  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

// Reads `events` up to and including the run's `run.finished`, checking that
// numbers only go up from `after`; every event read.
std::vector<json::value> read_to_run_end(SessionEvents& events, std::uint64_t after,
                                         const std::string& run) {
  std::vector<json::value> out;
  std::uint64_t last = after;
  for (;;) {
    json::value e = events.next();
    if (e.is_null()) {
      ADD_FAILURE() << "the stream ended before run " << run << " finished";
      return out;
    }
    EXPECT_GT(seq_of(e), last) << json::serialize(e);
    last = seq_of(e);
    out.push_back(e);
    if (type_of(e) == "run.finished" && run_of(e) == run) return out;
  }
}

std::vector<std::uint64_t> stored_seqs(const std::vector<json::value>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) {
    if (type_of(e) != "assistant.delta") out.push_back(seq_of(e));
  }
  return out;
}

TEST_F(EventNumbersTest, ACounterNearTheStoresLimitServesAndOneAtItIsRefusedAtStart) {
  start(R"([{"kind": "text", "content": "ответ"}])");
  const std::string session = create_session();
  ASSERT_EQ(serve_->stop(), 0) << serve_->stderr_text();
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  auto set_counter = [&](std::int64_t seq) {
    auto opened = open_store(home_.path() / "data" / "surface-api");
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(save_event_sequences(*opened->connection, {{session, seq}}));
  };

  // Room for a whole reserve: the run is numbered and stored up to it.
  const std::int64_t near = largest - 1000;
  set_counter(near);
  fs::remove(serve_->ready_file());
  serve_ = std::make_unique<ServeProcess>(options());
  SessionEvents events(serve_->port(), serve_->token(), session, static_cast<std::uint64_t>(near));
  ASSERT_TRUE(events.wait_head());
  const std::string run = post(session, "1-2");
  const auto seen = read_to_run_end(events, static_cast<std::uint64_t>(near), run);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(json::serialize(seen.back().at("status")), R"("ok")");
  wait_idle(session);
  ASSERT_EQ(serve_->stop(), 0) << serve_->stderr_text();

  // A counter with no room left for a reserve: the server says so and does not start.
  for (std::int64_t seq : {largest - 100, largest}) {
    set_counter(seq);
    fs::remove(serve_->ready_file());
    ServeOptions refused = options();
    refused.wait_ready = false;
    serve_ = std::make_unique<ServeProcess>(refused);
    EXPECT_NE(serve_->wait(), 0);
    const std::string err = serve_->stderr_text();
    EXPECT_NE(err.find("счётчик событий сессии " + session), std::string::npos) << err;
    EXPECT_NE(err.find("event_sequences"), std::string::npos) << err;
  }
}

TEST_F(EventNumbersTest, AfterAKillEveryLaterEventIsNumberedAboveWhatAClientSaw) {
  // Deltas the client has read when the server is killed; 270 takes the
  // numbers past the first block the server reserved.
  const std::vector<int> kill_after = {1, 270, 40};
  std::string script = "[";
  for (std::size_t i = 0; i < kill_after.size(); ++i) {
    script += (i ? "," : "") + json::serialize(endless_answer()) +
              R"(,{"kind":"text","content":"готово"})";
  }
  start(script + "]");
  const std::string session = create_session();

  std::uint64_t seen = 0;  // the last number a client has seen
  for (std::size_t round = 0; round < kill_after.size(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SessionEvents live(serve_->port(), serve_->token(), session, seen);
    ASSERT_TRUE(live.wait_head());
    const std::string cut_run = post(session, "2-" + std::to_string(2 * round + 1));
    int deltas = 0;
    while (deltas < kill_after[round]) {
      json::value e = live.next();
      ASSERT_FALSE(e.is_null()) << "the stream ended after " << deltas << " deltas";
      ASSERT_GT(seq_of(e), seen) << json::serialize(e);
      seen = seq_of(e);
      if (type_of(e) == "assistant.delta" && run_of(e) == cut_run) ++deltas;
    }
    kill_and_restart();

    // What the restarted server holds, read without waiting on a stream:
    // a stream would keep an event numbered too low from the client for good.
    auto history = call("GET", "/v1/sessions/" + session + "/history", "");
    ASSERT_EQ(history.status, 200) << history.body;
    const json::value closing = json::parse(history.body).at("events").as_array().back();
    ASSERT_EQ(type_of(closing), "run.finished") << history.body;
    ASSERT_GT(seq_of(closing), seen) << "numbered again below what a client saw";

    // The interrupted run's end comes first, above everything seen.
    SessionEvents resumed(serve_->port(), serve_->token(), session, seen);
    json::value interrupted = resumed.next();
    ASSERT_FALSE(interrupted.is_null());
    EXPECT_EQ(type_of(interrupted), "run.finished") << json::serialize(interrupted);
    EXPECT_EQ(run_of(interrupted), cut_run);
    EXPECT_EQ(interrupted.at("status"), "interrupted");
    EXPECT_GT(seq_of(interrupted), seen);

    // A new run's events all follow it.
    const std::string next_run = post(session, "2-" + std::to_string(2 * round + 2));
    std::vector<json::value> after_restart{interrupted};
    for (json::value& e : read_to_run_end(resumed, seq_of(interrupted), next_run)) {
      after_restart.push_back(std::move(e));
    }
    ASSERT_GE(after_restart.size(), 4u);
    EXPECT_EQ(type_of(after_restart[1]), "message.applied");
    EXPECT_EQ(after_restart.back().at("status"), "ok");

    // Resuming again from the same number gets the kept ones once, in order.
    SessionEvents again(serve_->port(), serve_->token(), session, seen);
    EXPECT_EQ(stored_seqs(read_to_run_end(again, seen, next_run)), stored_seqs(after_restart));
    seen = seq_of(after_restart.back());
    wait_idle(session);
  }
}

// The types from the run's start on, each run of deltas as one "deltas".
std::vector<std::string> run_shape(const std::vector<json::value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string type = type_of(e) == "assistant.delta" ? "deltas" : type_of(e);
    if (out.empty() && type != "run.started") continue;
    if (type != "deltas" || out.back() != "deltas") out.push_back(type);
  }
  return out;
}

std::string delta_text(const std::vector<json::value>& events) {
  std::string text;
  for (const auto& e : events) {
    if (type_of(e) == "assistant.delta") text += e.at("text").as_string();
  }
  return text;
}

TEST_F(EventNumbersTest, EveryFollowerGetsEachEventOfALongAnswerOnceWithoutGaps) {
  // 800 deltas take the numbers past three blocks of the reserve.
  json::array content;
  std::string expected;
  for (int i = 0; i < 800; ++i) {
    content.emplace_back("d" + std::to_string(i) + " ");
    expected += "d" + std::to_string(i) + " ";
  }
  const json::array script{json::object{{"kind", "text"}, {"content", content}}};
  start(json::serialize(script));
  const std::string session = create_session();
  std::vector<std::unique_ptr<SessionEvents>> followers;
  for (int i = 0; i < 3; ++i) {
    followers.push_back(std::make_unique<SessionEvents>(serve_->port(), serve_->token(), session));
    ASSERT_TRUE(followers.back()->wait_head());
  }
  const std::string run = post(session, "3-1");

  std::vector<json::value> first;
  for (auto& follower : followers) {
    std::vector<json::value> events = read_to_run_end(*follower, 0, run);
    ASSERT_FALSE(events.empty());
    for (std::size_t i = 1; i < events.size(); ++i) {
      ASSERT_EQ(seq_of(events[i]), seq_of(events[i - 1]) + 1) << json::serialize(events[i]);
    }
    EXPECT_EQ(run_shape(events), (std::vector<std::string>{"run.started", "deltas", "usage",
                                                           "assistant.completed", "run.finished"}));
    EXPECT_EQ(delta_text(events), expected);
    if (first.empty()) {
      first = events;
    } else {
      EXPECT_EQ(events, first);
    }
  }
  // The stored ones are those the followers got.
  auto history = call("GET", "/v1/sessions/" + session + "/history", "");
  ASSERT_EQ(history.status, 200) << history.body;
  const json::value stored = json::parse(history.body);
  std::vector<std::uint64_t> kept;
  for (const auto& e : stored.at("events").as_array()) kept.push_back(seq_of(e));
  EXPECT_EQ(kept, stored_seqs(first));
}

TEST_F(EventNumbersTest, AStopWhileDeltasFlowEndsTheRunAfterItsLastDelta) {
  start("[" + json::serialize(endless_answer()) + R"(,{"kind":"text","content":"готово"}])");
  const std::string session = create_session();
  SessionEvents live(serve_->port(), serve_->token(), session);
  ASSERT_TRUE(live.wait_head());
  const std::string run = post(session, "4-1");
  for (int deltas = 0; deltas < 20;) {
    json::value e = live.next();
    ASSERT_FALSE(e.is_null()) << "the stream ended after " << deltas << " deltas";
    if (type_of(e) == "assistant.delta") ++deltas;
  }
  auto stopped = call("POST", "/v1/sessions/" + session + "/stop",
                      R"({"command_id":"4-2","run_id":")" + run + R"("})");
  ASSERT_LT(stopped.status, 300) << stopped.body;

  std::vector<json::value> rest = read_to_run_end(live, 0, run);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().at("status"), "cancelled") << json::serialize(rest.back());
  for (std::size_t i = 1; i < rest.size(); ++i) EXPECT_EQ(seq_of(rest[i]), seq_of(rest[i - 1]) + 1);
  // Nothing of the run after its end: the next event is the next run's.
  wait_idle(session);
  const std::string next_run = post(session, "4-3");
  json::value after = live.next();
  ASSERT_FALSE(after.is_null());
  EXPECT_EQ(seq_of(after), seq_of(rest.back()) + 1);
  EXPECT_NE(run_of(after), run) << json::serialize(after);
}

}  // namespace
}  // namespace brelk::testing
