/*
 * Checks the retry rule, the drawing of fragments and the usage record against a local server that
 * plays back a scripted list of replies. Each test hands the server one entry per request it could
 * receive, often one more than it should, so that a wrong extra attempt would be answered and show
 * up in the request count or the notes. The fixture collects events, drawn lines and notes in
 * three separate lists, since the same fragment may reach one and not another.
 */
#include "runtime/model_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/text.h"
#include "tests/support/model_server.h"

namespace brelk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ModelServer;
using ::testing::StartsWith;

// libcurl's "after 12 ms" as "after N ms".
std::string without_elapsed(const std::string& text) {
  return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
}

class ModelCallTest : public ::testing::Test {
 protected:
  Config config_for(const std::string& base_url) {
    Config config;
    config.base_url = base_url;
    config.model = "test-model";
    return config;
  }

  Result<CompletionReply> call(const Config& config) {
    return request_completion_with_retry(client_, config, kMessages, {}, sink_, output_, notes_);
  }

  static inline const json::array kMessages = {json::object{{"role", "user"}, {"content", "Привет"}}};

  LlmClient client_ = *build_llm_http_client("sk");
  std::vector<AgentEvent> events_;
  // This sink and the two writers below capture `this` and append to the fixture's own lists.
  EventSink sink_ = [this](AgentEvent e) { events_.push_back(std::move(e)); };
  std::vector<std::string> drawn_;
  std::vector<std::string> noted_;
  // No partial writer is given, so a line reaches drawn_ only once it is complete or flushed, and
  // without its line feed.
  OutputSink output_{[this](std::string_view t) { drawn_.emplace_back(t); }};
  OutputSink notes_{[this](std::string_view t) { noted_.emplace_back(t); }};
};

TEST_F(ModelCallTest, ConnectionRefusedTwiceGivesTwoNotes) {
  std::string base_url;
  {
    // The server lives only inside this block: its address was real, but nothing listens there by
    // the time of the call.
    ModelServer gone("[]");
    base_url = gone.base_url();
  }
  auto reply = call(config_for(base_url));
  ASSERT_FALSE(reply.ok());
  // Each attempt has its own libcurl text, which names the milliseconds that
  // attempt took: compare them with that figure left out.
  const std::string error = without_elapsed(reply.error().message());
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(noted_.size(), 2u);
  EXPECT_EQ(without_elapsed(noted_[0]),
            "[brelk] запрос сорвался до первых данных (" + error + "), повтор 1");
  // The second note is written although no third attempt follows: the number counts failed
  // attempts.
  EXPECT_EQ(without_elapsed(noted_[1]),
            "[brelk] запрос сорвался до первых данных (" + error + "), повтор 2");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ModelCallTest, ErrorStatusIsRepeatedOnceWithItsTruncatedBody) {
  // The body is longer than the 2000 passed to truncate_middle and ends in multi-byte letters, so
  // the expected text is built with the same function.
  std::string page(5000, 'x');
  page += "конец";
  json::object status{{"kind", "status"}, {"status", 404}, {"body", page}};
  // Three entries for two expected requests: a third attempt would find an answer and raise the
  // request count to 3.
  ModelServer server(json::serialize(json::array{status, status, status}));
  auto reply = call(config_for(server.base_url()));
  ASSERT_FALSE(reply.ok());
  const std::string error = "HTTP 404 Not Found: " + truncate_middle(page, 2000);
  EXPECT_EQ(reply.error().message(), error);
  EXPECT_THAT(noted_, ElementsAre("[brelk] запрос сорвался до первых данных (" + error + "), повтор 1",
                                  "[brelk] запрос сорвался до первых данных (" + error + "), повтор 2"));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ModelCallTest, SecondAttemptCanSucceed) {
  // The 503 comes before any fragment, so it is repeated, and the second entry answers the repeat.
  ModelServer server(R"([{"kind":"status","status":503,"body":"busy"},{"kind":"text","content":"ок"}])");
  auto reply = call(config_for(server.base_url()));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "ок");
  EXPECT_THAT(
      noted_,
      ElementsAre("[brelk] запрос сорвался до первых данных (HTTP 503 Service Unavailable: busy), "
                  "повтор 1"));
  EXPECT_THAT(drawn_, ElementsAre("ок")) << "the partial last line is flushed on success";
}

TEST_F(ModelCallTest, NoRetryOnceAFragmentArrived) {
  ModelServer server(
      R"([{"kind":"text","content":["Нача","ло\nещё"],"cut":true},{"kind":"text","content":"x"}])");
  auto reply = call(config_for(server.base_url()));
  ASSERT_FALSE(reply.ok());
  // Only the start is fixed; the rest of the message is not compared.
  EXPECT_THAT(reply.error().message(), StartsWith("стрим оборван после "));
  EXPECT_TRUE(noted_.empty());
  EXPECT_EQ(server.requests().size(), 1u);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(std::get<event::Delta>(events_[0]), (event::Delta{"Нача", "content"}));
  EXPECT_THAT(drawn_, ElementsAre("Начало")) << "a partial line is not drawn after a failure";
}

// The provider answered with an error inside a 200 stream: that answer is
// paid for and would come again, so it is shown and not repeated.
TEST_F(ModelCallTest, ErrorObjectInTheStreamIsNotRepeated) {
  // The one content fragment before the error is empty, so no visible text arrived. The error
  // object itself has to count as an answer to keep the second entry from being requested.
  ModelServer server(R"([{"kind":"sse","frames":[
      "data: {\"id\":\"gen-1\",\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n",
      "data: {\"error\":{\"message\":\"No endpoints found that support tool use\",\"code\":404}}\n\n",
      "data: [DONE]\n\n"]},
    {"kind":"text","content":"не должно быть запрошено"}])");
  auto reply = call(config_for(server.base_url()));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(),
            "провайдер прервал ответ ошибкой: No endpoints found that support tool use (код 404)");
  EXPECT_TRUE(noted_.empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

// Showing reasoning is off by default in the sink. All three fragments still become events, in
// order of arrival and as they were split, while only the content is drawn.
TEST_F(ModelCallTest, ReasoningHiddenStillReachesTheEventSink) {
  ModelServer server(R"([{"kind":"text","reasoning":["ду","маю\n"],"content":"ответ"}])");
  auto reply = call(config_for(server.base_url()));
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(std::get<event::Delta>(events_[0]), (event::Delta{"ду", "reasoning"}));
  EXPECT_EQ(std::get<event::Delta>(events_[1]), (event::Delta{"маю\n", "reasoning"}));
  EXPECT_EQ(std::get<event::Delta>(events_[2]), (event::Delta{"ответ", "content"}));
  EXPECT_THAT(drawn_, ElementsAre("ответ"));
}

TEST_F(ModelCallTest, ShownReasoningIsItsOwnBlockClosedByContent) {
  output_.set_show_reasoning(true);
  output_.set_styling(true);
  ModelServer server(R"([{"kind":"text","reasoning":["ду","маю"],"content":["от","вет\n"]}])");
  ASSERT_TRUE(call(config_for(server.base_url())).ok());
  // Neither reasoning fragment ends in a line feed: the first content fragment closes the block,
  // which draws "думаю" as a styled line of its own. The content then joins to "ответ" and is
  // drawn at its line feed.
  EXPECT_THAT(drawn_, ElementsAre("\x1b[90;3mдумаю\x1b[0m", "ответ"));
}

TEST_F(ModelCallTest, ReasoningAfterContentIsDrawnLikeContent) {
  output_.set_show_reasoning(true);
  output_.set_styling(true);
  ModelServer server(R"([{"kind":"sse","frames":[
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r1\\n\"}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\\n\"}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"reasoning\":\"r2\\n\"}}]}\n",
      "data: [DONE]\n"]}])");
  ASSERT_TRUE(call(config_for(server.base_url())).ok());
  // r1 is styled as a reasoning block, and "a" closes it. r2 comes without styling, because the
  // block is opened only for the first reasoning fragment of a call.
  EXPECT_THAT(drawn_, ElementsAre("\x1b[90;3mr1\x1b[0m", "a", "r2"));
}

TEST(UsageRecordTest, FromReplyFigures) {
  CompletionReply reply;
  // The figures all differ, so two fields swapped in the copy would make the comparison below
  // fail.
  reply.usage = {.prompt_tokens = 100,
                 .cached_tokens = 40,
                 .completion_tokens = 20,
                 .cost_micro = 1234,
                 .reasoning_tokens = 5};
  reply.upstream_id = "gen-1";
  reply.fingerprint = "fp";
  reply.finish_reason = "stop";
  reply.encrypted_reasoning = true;
  Rec::Usage u = usage_record(reply, 777, "m/x");
  EXPECT_GT(u.ts, 0u);
  // The stamp comes from the clock: it is checked for being set, then zeroed so that the whole
  // record can be compared.
  u.ts = 0;
  EXPECT_EQ(u, (Rec::Usage{0, "m/x", 100, 40, 20, 1234, "gen-1", "fp", "stop", 5, true, 777}));
  // Compares the exact text, so the order of the keys and their names in the log are fixed here as
  // well.
  EXPECT_EQ(
      serialize_rec(Rec(u)),
      R"({"kind":"usage","ts":0,"model":"m/x","in_tok":100,"cached_tok":40,"out_tok":20,"cost_micro":1234,)"
      R"("upstream_id":"gen-1","fingerprint":"fp","finish_reason":"stop","reason_tok":5,)"
      R"("encrypted_reasoning":true,"est_tok":777})");
}

TEST(UsageRecordTest, ReplyWithoutUsageGivesZeros) {
  Rec::Usage u = usage_record(CompletionReply{}, 3, "m");
  // One sum covers all five counters; the caller's estimate is kept even when the reply reported
  // no usage.
  EXPECT_EQ(u.in_tok + u.cached_tok + u.out_tok + u.cost_micro + u.reason_tok, 0u);
  EXPECT_EQ(u.est_tok, 3u);
}

}  // namespace
}  // namespace brelk
