/*
 * Calls the history handler directly and checks how it merges the transcript on disk with the
 * events of a live run into one reply. The tests interleave transcript writes with emitted events
 * and read the history after each stage. State builds up within a test, so the order of the steps
 * matters: earlier events still count towards the cursor and the running answer.
 */
#include "surface/history_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "surface/events.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

const std::string kHistorySession = "1700000000-1";

struct HistoryFixture : ServerStateFixture {
  HistoryFixture() { add_session(kHistorySession); }

  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves only this helper, and the
  // calling test goes on.
  void emit(const std::string& type, json::object fields = {}) {
    auto emitted = run_awaitable(
        emit_event(*state, kHistorySession, std::string("r1"), type, std::move(fields)));
    ASSERT_TRUE(emitted) << emitted.error().message();
  }
  void delta(const std::string& kind, const std::string& text) {
    emit("assistant.delta", {{"kind", kind}, {"text", text}});
  }

  // No router runs here: the handler takes the id from the parameter given by hand, and the target
  // has no query, so recalls are not asked for.
  json::object history() {
    HttpRequest http;
    http.method = "GET";
    http.target = "/v1/sessions/" + kHistorySession + "/history";
    HttpResponse r = run_awaitable(
        history_handler(*state, RouteRequest{http, {{"id", kHistorySession}}}));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body).as_object();
  }

  std::vector<std::string> contents(const json::object& reply) {
    std::vector<std::string> out;
    for (const auto& m : reply.at("messages").as_array()) {
      // Content that is not a string becomes "-", so such a message still counts in the
      // comparison.
      out.push_back(m.at("content").is_string() ? std::string(m.at("content").as_string()) : "-");
    }
    return out;
  }
};

TEST(History, ARunInFlightCarriesWhatItStreamedAtTheCursor) {
  HistoryFixture f;
  write_transcript(f.log(kHistorySession), {meta(), user("вопрос")});
  EXPECT_FALSE(f.history().contains("running"));

  f.emit("run.started");
  f.delta("reasoning", "хм");
  f.delta("content", "Отве");
  const json::object reply = f.history();
  ASSERT_TRUE(reply.contains("running"));
  // Three events went out, run.started and two deltas, so `seq` is 3, the same as the cursor.
  EXPECT_EQ(json::serialize(reply.at("running")),
            R"({"reasoning":"хм","run_id":"r1","seq":3,"text":"Отве","tools":[]})");
  EXPECT_EQ(reply.at("cursor"), 3);
  EXPECT_EQ(f.contents(reply), (std::vector<std::string>{"вопрос"}));

  f.emit("run.finished", {{"error", nullptr}, {"status", "ok"}});
  EXPECT_FALSE(f.history().contains("running"));
}

TEST(History, AReplyTheTranscriptTookBeforeItsEventsWentOutIsShownOnceAsTheRunningAnswer) {
  HistoryFixture f;
  f.emit("run.started");
  f.delta("content", "Отве");
  // The agent wrote the whole reply while its last delta was still on its
  // way: the rest comes after the cursor, so the record is left out.
  write_transcript(f.log(kHistorySession), {meta(), user("вопрос"), answer("Ответ")});
  // "Отве" is a prefix of "Ответ", so the last record is taken for the running answer and dropped.
  json::object reply = f.history();
  EXPECT_EQ(f.contents(reply), (std::vector<std::string>{"вопрос"}));
  EXPECT_EQ(reply.at("running").at("text"), "Отве");

  // Once its usage is reported the reply is the transcript's alone.
  f.delta("content", "т");
  // Usage empties the running text though the run goes on; with no text or reasoning to match, no
  // record is dropped.
  f.emit("usage", {{"in_tok", 1}});
  reply = f.history();
  EXPECT_EQ(f.contents(reply), (std::vector<std::string>{"вопрос", "Ответ"}));
  EXPECT_EQ(reply.at("running").at("text"), "");

  // An older answer the reply in flight does not continue stays.
  f.delta("content", "Друг");
  // "Ответ" does not start with "Друг", so the record is kept beside the new running text.
  reply = f.history();
  EXPECT_EQ(f.contents(reply), (std::vector<std::string>{"вопрос", "Ответ"}));
  EXPECT_EQ(reply.at("running").at("text"), "Друг");
}

}  // namespace
}  // namespace brelk
