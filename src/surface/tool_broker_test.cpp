/*
 * Drives whole runs against a scripted model server and checks the three ways a client-side tool
 * call can end: answered, given up by the run, or stopped by a failed write. Each test adds
 * session s1, starts run r1 with the one client tool, then reads back the transcript records and
 * the session's request map, and where it matters the events, waiters and stored rows. In the
 * first test answer_when_requested plays the client on the same server state; the other two leave
 * the calls unanswered.
 */
#include "surface/tool_broker.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/run_test_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace asio = boost::asio;
namespace json = boost::json;

// The scripted model replies call the tool by the name given here, so the two must agree.
const char* kPickTool = R"({"type": "function", "function": {"name": "pick", "description": "выбор",
                             "parameters": {"type": "object", "properties": {}}}})";

std::vector<Rec::ToolResult> tool_results(const std::vector<Rec>& records) {
  std::vector<Rec::ToolResult> out;
  for (const Rec& r : records) {
    if (const auto* t = r.get_if<Rec::ToolResult>()) out.push_back(*t);
  }
  return out;
}

// The types of the events, deltas left out.
std::vector<std::string> types_without_deltas(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.type != "assistant.delta") out.push_back(e.type);
  }
  return out;
}

struct BrokerFixture : RunFixture {
  using RunFixture::RunFixture;

  // Adds the client tool to an otherwise ordinary start; this is what makes a call to it go to the
  // broker rather than to a tool of the server.
  ApiRunStart with_pick(const std::string& id, const std::string& run_id) {
    ApiRunStart start = applied(id, run_id, "выбери");
    start.client_tools = {json::parse(kPickTool)};
    return start;
  }
};

// What the result route does with a client's answer, short of HTTP: the
// request marked completed, the waiter taken, the pair sent.
asio::awaitable<void> answer_when_requested(ServerState& state, std::string session_id,
                                            std::string action_id,
                                            std::optional<json::value>& seen_pending) {
  std::shared_ptr<LiveSession> room = state.sessions.open(session_id);
  auto events = room->subscribe();
  for (;;) {
    // A receive without a value is passed over and the wait goes on; only the announcement ends
    // the loop.
    auto r = co_await events.recv();
    if (r.value && r.value->type == "tool.requested") break;
  }
  std::shared_ptr<SurfaceToolReplySlot> slot;
  {
    auto held = co_await room->hold();
    // Copied before it is overwritten, so the test can check what the broker had recorded by the
    // time it announced the call.
    seen_pending = held->tool_requests[action_id];
    held->tool_requests[action_id] = json::object{{"status", "completed"}};
    // at() throws if no waiter is registered, so this also checks that the broker registers the
    // waiter before it emits the event.
    slot = held->tool_waiters.at(action_id);
    held->tool_waiters.erase(action_id);
  }
  // Sent after the hold has ended, through the slot's own shared pointer. True means the run was
  // still there to take the answer.
  EXPECT_TRUE(slot->send(SurfaceToolReply{"42", 7}));
}

TEST(ToolBroker, AnsweredCallReachesTheRunThroughItsWaiter) {
  ModelServer model(R"([
    {"kind": "tool_calls", "calls": [{"name": "pick", "id": "call-1", "arguments": {"from": [1, 2]}}]},
    {"kind": "text", "content": "выбрано"}
  ])");
  BrokerFixture fx(model.base_url());
  fx.add_session("s1");
  const std::string action = tool_action_id("s1", "r1", "call-1");
  EXPECT_EQ(action, "s1/r1/call-1");
  std::optional<json::value> pending;
  ServerState& state = *fx.state;
  fx.run(fx.with_pick("s1", "r1"),
         [&](RunHandle) { return answer_when_requested(state, "s1", action, pending); });

  ASSERT_TRUE(pending);
  // The arguments stay JSON text inside a string, as the model sent them, so their quotes are
  // escaped here.
  EXPECT_EQ(json::serialize(*pending),
            R"({"args":"{\"from\":[1,2]}","name":"pick","status":"pending"})");
  const auto events = fx.broadcast("s1");
  // The broker's event is numbered when it reaches the server, between the
  // run's start and the call's completion; the run's own events keep their
  // order around it.
  std::vector<std::string> types = types_without_deltas(events);
  // The position is only bounded: after the first event and before the completion. The entry is
  // then erased so that the remaining types can be compared exactly. The ASSERT matters, since
  // erasing end() would be undefined; a missing completion would pass the bound but fail the exact
  // comparison.
  const auto requested = std::find(types.begin(), types.end(), "tool.requested");
  ASSERT_NE(requested, types.end());
  const auto completed = std::find(types.begin(), types.end(), "tool.completed");
  EXPECT_LT(requested, completed);
  EXPECT_GT(requested, types.begin());
  types.erase(requested);
  EXPECT_EQ(types, (std::vector<std::string>{"run.started", "usage", "tool.started", "tool.completed",
                                             "usage", "assistant.completed", "run.finished"}));
  for (const Event& e : events) {
    if (e.type == "tool.requested") {
      EXPECT_EQ(fields_of(e), R"({"args":"{\"from\":[1,2]}","call_id":"call-1","name":"pick"})");
      EXPECT_EQ(e.run_id, "r1");
    }
  }
  const auto results = tool_results(fx.records("s1"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.text, "42");
  EXPECT_EQ(results[0].exit, 7);
  // The broker leaves an answered request as the route marked it.
  EXPECT_EQ(json::serialize(room_state(*fx.state, "s1").tool_requests.at(action)),
            R"({"status":"completed"})");
  EXPECT_TRUE(room_state(*fx.state, "s1").tool_waiters.empty());
  // The model saw the client's text as the tool's result.
  const auto second = model.requests().at(1).json_body();
  // Request 0 brought the tool call, request 1 carries its result back to the model.
  EXPECT_NE(json::serialize(second).find(R"("content":"42")"), std::string::npos);
}

TEST(ToolBroker, UnansweredCallTimesOutAndExpires) {
  ModelServer model(R"([
    {"kind": "tool_calls", "calls": [{"name": "pick", "id": "call-1"}]},
    {"kind": "text", "content": "без ответа"}
  ])");
  BrokerFixture fx(model.base_url());
  fx.add_session("s1");
  // The deadline is the server's to set; the text names the default one.
  fx.state->surface_tool_deadline = std::chrono::milliseconds(300);
  fx.run(fx.with_pick("s1", "r1"));

  const auto results = tool_results(fx.records("s1"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.text, "surface tool timed out after 60s");
  EXPECT_EQ(results[0].exit, -1);
  const std::string action = tool_action_id("s1", "r1", "call-1");
  EXPECT_EQ(json::serialize(room_state(*fx.state, "s1").tool_requests.at(action)),
            R"({"status":"expired"})");
  // Memory and store must agree, and the single row shows that the expired status replaced the
  // pending one under the same key.
  EXPECT_EQ(query_rows(*fx.state->connection, "SELECT action_id, payload FROM tool_requests"),
            (std::vector<std::string>{action + R"(|{"status":"expired"})"}));
  EXPECT_TRUE(room_state(*fx.state, "s1").tool_waiters.empty());
  EXPECT_EQ(room_record(*fx.state, "s1").state, SessionState::kIdle);
}

TEST(ToolBroker, FailedPendingWriteEndsTheBrokerButNotTheRun) {
  ModelServer model(R"([
    {"kind": "tool_calls", "calls": [{"name": "pick", "id": "call-1"}, {"name": "pick", "id": "call-2"}]},
    {"kind": "text", "content": "дальше без клиента"}
  ])");
  BrokerFixture fx(model.base_url());
  fx.add_session("s1");
  // Makes every insert into tool_requests fail, so store_pending returns false on the first call.
  exec_sql(
      *fx.state->connection,
      "CREATE TRIGGER no_requests BEFORE INSERT ON tool_requests BEGIN SELECT RAISE(FAIL, 'full'); END");
  fx.run(fx.with_pick("s1", "r1"));

  const auto results = tool_results(fx.records("s1"));
  ASSERT_EQ(results.size(), 2u);
  // The two texts tell the two paths apart: call-1 had reached the broker, which closed its reply,
  // while call-2 came after the broker had returned and found the queue gone.
  EXPECT_EQ(results[0].body.text, "surface tool response expired");
  EXPECT_EQ(results[0].exit, -1);
  EXPECT_EQ(results[1].body.text, "surface tool broker unavailable");
  EXPECT_EQ(results[1].exit, -1);
  EXPECT_TRUE(room_state(*fx.state, "s1").tool_requests.empty());
  const auto types = types_without_deltas(fx.broadcast("s1"));
  // The announcement comes after the write, so a client never hears of a call that was not
  // recorded.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool.requested"), 0);
  EXPECT_EQ(types.back(), "run.finished");
  EXPECT_EQ(room_state(*fx.state, "s1").events.back().fields.at("status"), "ok");
}

}  // namespace
}  // namespace brelk
