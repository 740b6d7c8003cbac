/*
 * Drives the session functions of the terminal client against a scripted HTTP server on loopback
 * and compares what comes back: the result, the lines captured by the output sink and the requests
 * the server recorded. `open_with` and `send_with` wrap one call each, building the server and
 * sink, running the coroutine to its end and copying out what the assertions need before both are
 * destroyed. Replies are scripted up front, so a case is defined by its JSON bodies and statuses,
 * and a repeated path gets its replies in the order listed.
 */
#include "tui/remote_sessions.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/model_server.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/status_reply.h"
#include "tests/support/tui/captured_output.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::CapturedOutput;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::ModelServer;
using testing::run_awaitable;
using testing::status_reply;

// The address is built from the port of a running server, so the server has to exist before the
// client and outlive its requests.
ApiClient client_of(const ModelServer& server) {
  auto client = build_api_client("http://127.0.0.1:" + std::to_string(server.port()),
                                 "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(client);
  return std::move(*client);
}

// A scripted reply of `status` with `body` (JSON text) for `method` and `path`.
std::string script(std::initializer_list<json::object> replies) {
  json::array list;
  for (const auto& r : replies) list.push_back(r);
  return json::serialize(list);
}

// The session record that opens s1. Its id and state reappear in the closing line, as in `сессия
// s1 · idle · cursor 17`.
const std::string kIdle = R"({"id":"s1","surface":"tui","state":"idle","run_id":null,"created_at":1})";

// `fields` is raw JSON members without braces: `"role":"user"` becomes
// `{"seq":1,"ts":1,"role":"user"}`. Every message has the same seq and ts, so the expected order
// can come from nothing but the array.
std::string message(std::string fields) { return "{\"seq\":1,\"ts\":1," + fields + "}"; }

// `messages` and `events` are spliced in as raw JSON, which lets a case pass `null` where a list
// would normally stand.
std::string history(const std::string& messages, const std::string& events, std::uint64_t cursor) {
  return "{\"cursor\":" + std::to_string(cursor) + ",\"events\":" + events +
         ",\"messages\":" + messages + "}";
}

// Opens s1 against a server answering the record and `history_body`.
struct Opened {
  // Holds an error until `open_with` assigns the real outcome.
  Result<OpenedSession> result = Error("");
  std::vector<std::string> lines;
};

Opened open_with(const std::string& history_body, bool show_reasoning = false) {
  // Opening takes two requests, the record and then the history, so both replies are scripted even
  // where a case is about the history alone.
  ModelServer server(script({status_reply("GET", "/v1/sessions/s1", 200, kIdle),
                             status_reply("GET", "/v1/sessions/s1/history", 200, history_body)}));
  CapturedOutput out;
  // Has to come before the opening, because the transcript is printed while that call runs.
  out.sink().set_show_reasoning(show_reasoning);
  Opened opened;
  opened.result = run_awaitable(open_remote_session(client_of(server), "s1", out.sink()));
  opened.lines = out.lines();
  return opened;
}

// Five messages give four transcript lines: the system message is left out, and the reasoning
// shows up in the second run alone. A stopped answer keeps its partial text behind a marker.
TEST(OpenRemoteSession, PrintsTheTranscriptThenTheSessionLine) {
  const std::string messages = "[" + message(R"("role":"user","content":"hello")") + "," +
                               message(R"("role":"assistant","content":"hi","reasoning":"think")") +
                               "," + message(R"("role":"tool","name":"run","exit":0,"content":"ok")") +
                               "," + message(R"("role":"system","content":"hidden")") + "," +
                               message(R"("role":"assistant","content":"Полови","stopped":true)") + "]";
  auto hidden = open_with(history(messages, "[]", 17));
  ASSERT_TRUE(hidden.result) << hidden.result.error().message();
  // 17 is the cursor of the history reply; the messages all have seq 1, so it cannot have been
  // taken from them.
  EXPECT_EQ(hidden.result->cursor, 17u);
  EXPECT_EQ(hidden.result->session.id, "s1");
  EXPECT_THAT(hidden.lines, ElementsAre("ты: hello", "hi", "[run] exit=0 ok", "[остановлено] Полови",
                                        "сессия s1 · idle · cursor 17"));

  // The same history with reasoning switched on gains exactly one line, placed after the answer it
  // belongs to.
  auto shown = open_with(history(messages, "[]", 17), true);
  EXPECT_THAT(shown.lines, ElementsAre("ты: hello", "hi", "[рассуждение] think", "[run] exit=0 ok",
                                       "[остановлено] Полови", "сессия s1 · idle · cursor 17"));
}

// Malformed tool calls still print a line instead of failing the opening. A name that is not a
// string falls back to `tool`, absent arguments print as `null`, and an entry that is no object
// gives `[tool] null`. A tool message without name or exit code shows `tool` and -1.
TEST(OpenRemoteSession, ToolCallsAndMissingFields) {
  const std::string messages = "[" + message(R"("role":"assistant","content":"two\nlines","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"run","arguments":"{\"command\":\"ls\"}"}},
        {"function":{"name":7,"arguments":{"a":[1]}}},
        {"function":{"name":"bare"}},
        "not a call",
        {"function":"not an object"}])") +
                               "," + message(R"("role":"tool","content":"без имени")") + "," +
                               message(R"("role":"user")") + "," +
                               message(R"("role":"assistant","content":"")") + "]";
  auto opened = open_with(history(messages, "[]", 0));
  ASSERT_TRUE(opened.result) << opened.result.error().message();
  // `two\nlines` is one captured entry although it contains a line feed. The last two messages, a
  // user one without content and an assistant one with empty content, add a single empty entry
  // between them.
  EXPECT_THAT(opened.lines,
              ElementsAre("two\nlines", "[run] ls", R"([tool] {"a":[1]})", "[bare] null", "[tool] null",
                          "[tool] null", "[tool] exit=-1 без имени", "", "сессия s1 · idle · cursor 0"));
}

// With no transcript the events stand in for it. The delta is skipped, since the completed event
// carries the full text, and the finished run is printed with its status `ok` worded as `готово`.
TEST(OpenRemoteSession, WithoutMessagesTheEventsArePrinted) {
  const std::string events = R"([
    {"seq":1,"session_id":"s1","run_id":"r","type":"assistant.delta","text":"не видно"},
    {"seq":2,"session_id":"s1","run_id":"r","type":"assistant.completed","text":"целиком"},
    {"seq":3,"session_id":"s1","run_id":"r","type":"run.finished","status":"ok"}])";
  auto null_messages = open_with(history("null", events, 3));
  ASSERT_TRUE(null_messages.result) << null_messages.result.error().message();
  EXPECT_THAT(null_messages.lines,
              ElementsAre("целиком", "run завершён: готово", "сессия s1 · idle · cursor 3"));

  // A history without the `messages` key must print the same lines as one where it is null.
  auto no_key = open_with(R"({"cursor":3,"events":)" + events + "}");
  EXPECT_EQ(no_key.lines, null_messages.lines);

  // An empty list is a transcript with nothing in it: the events stay unused.
  auto empty = open_with(history("[]", events, 3));
  EXPECT_THAT(empty.lines, ElementsAre("сессия s1 · idle · cursor 3"));
}

TEST(OpenRemoteSession, FailuresPrintNothing) {
  // The record and the lists are valid here and just the cursor is missing, so the empty output
  // shows that the reply is checked before anything is printed.
  auto no_cursor = open_with(R"({"messages":[],"events":[]})");
  ASSERT_FALSE(no_cursor.result);
  EXPECT_THAT(no_cursor.result.error().message(),
              ::testing::StartsWith("invalid API response: missing field `cursor`"));
  EXPECT_THAT(no_cursor.lines, IsEmpty());

  // The id `a b/c` holds a space and a slash; unescaped, the slash would split it into two path
  // segments. The scripted path therefore has `%20` and `%2F`.
  ModelServer server(
      script({status_reply("GET", "/v1/sessions/a%20b%2Fc", 404,
                           R"({"error":{"code":"not_found","message":"session not found"}})")}));
  CapturedOutput out;
  auto missing = run_awaitable(open_remote_session(client_of(server), "a b/c", out.sink()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not_found: session not found");
  EXPECT_THAT(out.lines(), IsEmpty());
  // The id went out encoded, and the history was not asked for.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/sessions/a%20b%2Fc");
}

// `b` comes before `a` in the reply and in the result, so the list is not sorted by id.
TEST(ListRemoteSessions, TheReplyOrderOrItsError) {
  ModelServer server(
      script({status_reply("GET", "/v1/sessions", 200,
                           R"({"total":2,"sessions":[{"id":"b","surface":"web","state":"idle"},
                                      {"id":"a","surface":"tui","state":"running","run_id":"r"}]})"),
              status_reply("GET", "/v1/sessions", 200, R"({"items":[]})")}));
  ApiClient client = client_of(server);
  auto listed = run_awaitable(list_remote_sessions(client));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "b");
  EXPECT_EQ((*listed)[1].run_id, "r");
  // The same request again takes the second scripted reply, which is valid JSON with `items` in
  // place of `sessions`.
  auto bad = run_awaitable(list_remote_sessions(client));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              ::testing::StartsWith("invalid API response: missing field `sessions`"));
}

// Posts "текст" to s1 against `replies` for the messages path.
struct Sent {
  Status status;
  // The caller's run id after the call, which tells whether the reply replaced it.
  std::optional<std::string> current_run;
  std::vector<std::string> lines;
  std::vector<testing::RecordedRequest> requests;
};

// The default `old` is a value no scripted reply contains, so a run id that was kept can be told
// from one that was taken over.
Sent send_with(std::initializer_list<json::object> replies,
               std::optional<std::string> current_run = "old") {
  ModelServer server(script(replies));
  CapturedOutput out;
  client::Session session{"s1", std::nullopt, "tui", std::nullopt, std::nullopt, "idle"};
  Sent sent;
  sent.current_run = std::move(current_run);
  // `sent.current_run` is handed over to be updated in place; the lines and requests are read
  // after the coroutine has finished.
  sent.status = run_awaitable(
      send_remote_message(client_of(server), session, sent.current_run, "текст", out.sink()));
  sent.lines = out.lines();
  sent.requests = server.requests();
  return sent;
}

TEST(SendRemoteMessage, PostsOneCommandAndTakesTheRunId) {
  auto sent = send_with({status_reply("POST", "/v1/sessions/s1/messages", 202,
                                      R"({"message_id":"m1","run_id":"r1","state":"applied"})")});
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  EXPECT_EQ(sent.current_run, "r1");
  EXPECT_THAT(sent.lines, ElementsAre("сообщение m1 · applied"));
  ASSERT_EQ(sent.requests.size(), 1u);
  // The pattern has to match the whole body, so an extra member or another order fails. The fixed
  // `4` and the `[89ab]` are the version and variant digits of a random UUID.
  const std::string& body = sent.requests[0].body;
  // command_id first, then the text unchanged; no attachments.
  EXPECT_THAT(
      body,
      MatchesRegex(
          R"(\{"command_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","text":"текст"\})"));
}

TEST(SendRemoteMessage, ARunIdOfNullIsAValidReplyAndKeepsTheCurrentRun) {
  auto sent = send_with({status_reply("POST", "/v1/sessions/s1/messages", 202,
                                      R"({"message_id":"m2","run_id":null,"state":"accepted"})")});
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  EXPECT_EQ(sent.current_run, "old");
  EXPECT_THAT(sent.lines, ElementsAre("сообщение m2 · accepted"));

  // A string is taken over as it stands, even an empty one; null is what leaves `old` in place.
  auto empty = send_with({status_reply("POST", "/v1/sessions/s1/messages", 202,
                                       R"({"message_id":"m3","run_id":"","state":"applied"})")});
  EXPECT_EQ(empty.current_run, "");
}

// Covers a missing `run_id`, one of the wrong type and an error envelope. A missing key is thus an
// invalid reply, unlike the explicit null accepted above.
TEST(SendRemoteMessage, AnInvalidReplyOrAnErrorChangesNothing) {
  for (const std::string body :
       {R"({"message_id":"m","state":"applied"})", R"({"message_id":"m","run_id":1,"state":"x"})",
        R"({"error":{"code":"session_owned","message":"held"}})"}) {
    // Picks the status and the expected message by body: the envelope goes out with 409, the two
    // malformed replies with 202.
    const bool envelope = body.starts_with(R"({"error")");
    auto sent = send_with(
        {status_reply("POST", "/v1/sessions/s1/messages", envelope ? 409 : 202, body)});
    ASSERT_FALSE(sent.status) << body;
    if (envelope) {
      EXPECT_EQ(sent.status.error().message(), "session_owned: held");
    } else {
      EXPECT_THAT(sent.status.error().message(), ::testing::StartsWith("invalid API response: "))
          << body;
    }
    EXPECT_EQ(sent.current_run, "old");
    EXPECT_THAT(sent.lines, IsEmpty());
    // A reply that arrived whole is final, however wrong its content; a repeat is for a reply that
    // was cut off.
    EXPECT_EQ(sent.requests.size(), 1u) << "not retried: " << body;
  }
}

TEST(SendRemoteMessage, ACutReplyIsSentAgainWithTheSameCommandId) {
  json::object cut = status_reply("POST", "/v1/sessions/s1/messages", 202, "x");
  // Marks the first scripted reply as cut off, so the client cannot tell from it whether the
  // message was taken.
  cut["cut"] = true;
  auto sent = send_with({cut, status_reply("POST", "/v1/sessions/s1/messages", 202,
                                           R"({"message_id":"m","run_id":"r","state":"applied"})")});
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  ASSERT_EQ(sent.requests.size(), 2u);
  // The command id is part of the body, so equal bodies prove that the repeat carries the same id
  // and not a fresh one.
  EXPECT_EQ(sent.requests[0].body, sent.requests[1].body);
  // `ms` is the recorded time of a request; the repeat has to wait at least a quarter of a second.
  EXPECT_GE(sent.requests[1].ms - sent.requests[0].ms, 250u);
  EXPECT_THAT(sent.lines, ElementsAre("сообщение m · applied"));
}

// A missing session is answered with a hint and a successful status, not an error. The script is
// empty because no request is expected.
TEST(SendRemoteMessage, WithoutASessionNothingIsSent) {
  ModelServer server("[]");
  CapturedOutput out;
  std::optional<std::string> run;
  auto status = run_awaitable(
      send_remote_message(client_of(server), std::nullopt, run, "x", out.sink()));
  EXPECT_TRUE(status);
  EXPECT_THAT(out.lines(), ElementsAre("сессии нет; вызови /new или /resume ID"));
  EXPECT_THAT(server.requests(), IsEmpty());
}

// Every outcome becomes one printed line, the server's refusal included, so the four calls give
// four lines.
TEST(StopRemoteRun, PrintsTheOutcomeAndNeverFails) {
  ModelServer server(script(
      {status_reply("POST", "/v1/sessions/s1/stop", 200,
                    R"({"id":"s1","surface":"tui","state":"stopping","run_id":"r1"})"),
       status_reply("POST", "/v1/sessions/s1/stop", 409,
                    R"({"error":{"code":"run_not_current","message":"run r1 is not current"}})")}));
  ApiClient client = client_of(server);
  client::Session session{"s1", "r1", "tui", std::nullopt, std::nullopt, "running"};
  CapturedOutput out;
  // First the session is missing, then the run; either gap gives the same line without a request.
  run_awaitable(stop_remote_run(client, std::nullopt, std::optional<std::string>("r1"), out.sink()));
  run_awaitable(stop_remote_run(client, session, std::nullopt, out.sink()));
  // Checked before the real stops, while a request from the first two calls would still stand out.
  EXPECT_THAT(server.requests(), IsEmpty());
  // Two identical calls: the first gets the 200 with state `stopping`, the second the 409.
  run_awaitable(stop_remote_run(client, session, std::optional<std::string>("r1"), out.sink()));
  run_awaitable(stop_remote_run(client, session, std::optional<std::string>("r1"), out.sink()));
  EXPECT_THAT(out.lines(), ElementsAre("нет выбранного run", "нет выбранного run",
                                       "остановка: запрошена, run заканчивается",
                                       "ошибка stop: run_not_current: run r1 is not current"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto body = json::parse(requests[0].body).as_object();
  EXPECT_EQ(body.at("run_id"), "r1");
  // Boost.JSON objects keep the order of insertion, so `begin()` is the first member that was
  // sent.
  EXPECT_EQ(body.begin()->key(), "command_id");
  // A new identifier per stop.
  EXPECT_NE(json::parse(requests[1].body).at("command_id"), body.at("command_id"));
}

}  // namespace
}  // namespace brelk
