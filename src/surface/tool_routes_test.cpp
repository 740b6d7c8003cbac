#include "surface/tool_routes.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "store/store_test_db.h"
#include "surface/events.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

const std::string kSession = "1700000000-1";
const std::string kRun = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

std::string error_body(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

// A running session whose run asked for the call "c1" and waits for it, as
// the run's broker leaves things.
struct ToolResultFixture : ServerStateFixture {
  std::shared_ptr<SurfaceToolReplySlot> slot = std::make_shared<SurfaceToolReplySlot>();

  ToolResultFixture() {
    add_session(kSession, "running", kRun);
    request_call("c1");
    state->tool_waiters[key("c1")] = slot;
  }

  static std::string key(const std::string& call) { return kSession + "/" + kRun + "/" + call; }

  static boost::asio::awaitable<bool> emit_request(ServerState& state, std::string call) {
    json::object fields{{"args", "{}"}, {"call_id", call}, {"name", "lookup"}};
    auto emitted = co_await emit_event(state, kSession, kRun, "tool.requested", std::move(fields));
    co_return emitted.ok();
  }
  void request_call(const std::string& call) { ASSERT_TRUE(run_awaitable(emit_request(*state, call))); }

  HttpResponse post(const std::string& call, const std::string& text, int exit = 0,
                    const std::string& session = kSession, const std::string& run = kRun) {
    return run_awaitable(post_tool_result(*state, session, run, call, ToolResultBody{text, exit}));
  }

  std::vector<std::string> rows(const std::string& table) {
    return query_rows(*state->connection, "SELECT action_id, payload FROM " + table + " ORDER BY action_id");
  }

  // Runs `hook` inside the store's write of a result row: after the route
  // has found the waiter and before it delivers.
  void on_result_write(std::function<void()> hook) {
    hook_ = std::move(hook);
    auto made = state->connection->call([this](SqliteDb& db) {
      sqlite3_create_function(
          db.handle(), "test_hook", 0, SQLITE_UTF8, this,
          [](sqlite3_context* ctx, int, sqlite3_value**) {
            static_cast<ToolResultFixture*>(sqlite3_user_data(ctx))->hook_();
            sqlite3_result_null(ctx);
          },
          nullptr, nullptr);
      return db.exec("CREATE TEMP TRIGGER hook BEFORE INSERT ON tool_results BEGIN SELECT test_hook(); END;");
    });
    ASSERT_TRUE(made) << made.error().message();
  }

  void exec(const std::string& sql) {
    auto st = state->connection->call([&](SqliteDb& db) { return db.exec(sql); });
    ASSERT_TRUE(st) << st.error().message();
  }

  std::function<void()> hook_;
};

TEST(ToolResult, TheWaitingRunGetsTheResultOnce) {
  ToolResultFixture f;
  auto r = f.post("c1", "вывод", -1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"accepted":true})");
  auto reply = f.slot->take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "вывод");
  EXPECT_EQ(reply->exit, -1);
  EXPECT_FALSE(f.state->tool_waiters.contains(f.key("c1")));
  EXPECT_EQ(f.rows("tool_results"), (std::vector<std::string>{f.key("c1") + R"(|{"exit":-1,"text":"вывод"})"}));
  EXPECT_EQ(f.rows("tool_requests"), (std::vector<std::string>{f.key("c1") + R"(|{"status":"complete"})"}));

  // The same result again changes nothing; another one is refused, also
  // once the run is over.
  EXPECT_EQ(f.post("c1", "вывод", -1).status, 200);
  EXPECT_FALSE(f.slot->take());
  f.state->store.sessions[kSession].state = "idle";
  f.state->store.sessions[kSession].run_id.reset();
  EXPECT_EQ(f.post("c1", "вывод", -1).status, 200);
  auto conflict = f.post("c1", "вывод", 0);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, error_body("result_conflict", "different tool result already accepted"));
}

TEST(ToolResult, RefusalsInTheirOrder) {
  ToolResultFixture f;
  f.request_call("gone");  // asked for, no longer waited on
  const std::string expired = error_body("tool_expired", "tool call expired or was cancelled");
  EXPECT_EQ(f.post("c1", std::string(65537, 'x')).body, error_body("invalid", "tool result exceeds 64 KiB"));
  EXPECT_EQ(f.post("c1", "x", 0, "1700000000-2").body, error_body("not_found", "session not found"));
  EXPECT_EQ(f.post("c1", "x", 0, kSession, "1-1").body, error_body("tool_expired", "run is not active"));
  EXPECT_EQ(f.post("gone", "x").body, expired);
  auto unknown = f.post("never", "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("not_found", "tool call not found"));
  // A run that gave up waiting: its waiter is cleared away.
  f.slot->abandon();
  EXPECT_EQ(f.post("c1", "x").body, expired);
  EXPECT_FALSE(f.state->tool_waiters.contains(f.key("c1")));
  EXPECT_TRUE(f.rows("tool_results").empty());
}

TEST(ToolResult, AStoppingRunTakesNoResults) {
  ToolResultFixture f;
  f.state->store.sessions[kSession].state = "stopping";
  EXPECT_EQ(f.post("c1", "x").body, error_body("tool_expired", "run is not active"));
  EXPECT_TRUE(f.state->tool_waiters.contains(f.key("c1")));
  f.state->store.sessions[kSession].state = "running";
  EXPECT_EQ(f.post("c1", std::string(65536, 'x')).status, 200);
  EXPECT_EQ(f.slot->take()->text.size(), 65536u);
}

TEST(ToolResult, ARefusedStoreWriteLetsTheRetryReachTheRun) {
  ToolResultFixture f;
  for (const char* table : {"tool_results", "tool_requests"}) {
    const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
                                " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;";
    f.exec(trigger);
    auto refused = f.post("c1", "вывод");
    EXPECT_EQ(refused.status, 500) << table;
    EXPECT_EQ(refused.body, error_body("storage", "disk refused")) << table;
    EXPECT_FALSE(f.state->store.tool_results.contains(f.key("c1"))) << table;
    EXPECT_FALSE(f.state->store.tool_requests.contains(f.key("c1"))) << table;
    EXPECT_TRUE(f.state->tool_waiters.contains(f.key("c1"))) << table;
    EXPECT_FALSE(f.slot->take()) << table;
    f.exec("DROP TRIGGER refuse;");
  }
  EXPECT_EQ(f.post("c1", "вывод").status, 200);
  EXPECT_EQ(f.slot->take()->text, "вывод");
}

TEST(ToolResult, AWaiterLostWhileTheResultIsRecorded) {
  {
    // The broker took the waiter away meanwhile: the result stays recorded.
    ToolResultFixture f;
    f.on_result_write([&] { f.state->tool_waiters.erase(f.key("c1")); });
    auto r = f.post("c1", "x");
    EXPECT_EQ(r.body, error_body("tool_expired", "tool call already completed by another request"));
    EXPECT_TRUE(f.state->store.tool_results.contains(f.key("c1")));
    EXPECT_EQ(f.state->store.tool_requests[f.key("c1")], json::parse(R"({"status":"complete"})"));
  }
  {
    // The run stopped waiting meanwhile: the request is expired.
    ToolResultFixture f;
    f.on_result_write([&] { f.slot->abandon(); });
    auto r = f.post("c1", "x");
    EXPECT_EQ(r.body, error_body("tool_expired", "tool waiter expired before result delivery"));
    EXPECT_FALSE(f.state->store.tool_results.contains(f.key("c1")));
    EXPECT_EQ(f.rows("tool_requests"), (std::vector<std::string>{f.key("c1") + R"(|{"status":"expired"})"}));
  }
}

TEST(ToolDefinitions, NamesAreTakenFromFunctionName) {
  std::vector<json::value> definitions = {
      json::parse(R"({"function":{"name":"b"}})"), json::parse(R"({"function":{"name":5}})"),
      json::parse(R"({"type":"function"})"), json::parse(R"({"function":{"name":"a"}})"), json::parse("[]")};
  EXPECT_EQ(tool_definition_names(definitions), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace brelk
