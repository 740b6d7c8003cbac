/*
 * Tests the tool-list helper and the result route at two levels. ToolResultFixture prepares a
 * running session with one pending call by hand and calls post_tool_result directly, so each check
 * can look at the reply slot, the room's maps and the database rows together. ServedRuns puts the
 * whole router behind a real listener with a scripted model, to follow a call from its request
 * through its expiry. The recurring question is whether slot, room and store agree after a
 * success, a refusal or a race.
 */
#include "surface/tool_routes.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "http/http_server.h"
#include "platform/net.h"
#include "surface/events.h"
#include "surface/surface_routes.h"
#include "surface/tool_broker.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/session_events.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/run_test_fixture.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;

// The session and run that the fixture's helpers use by default; the refusal tests pass other ids
// to miss them on purpose.
const std::string kToolSession = "1700000000-1";
const std::string kToolRun = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";

// Builds the exact refusal text by plain concatenation, without JSON escaping, so code and message
// must hold no quotes or backslashes.
std::string error_body(const std::string& code, const std::string& message) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
}

// A running session whose run asked for the call "c1" and waits for it, as
// the run's broker leaves things.
struct ToolResultFixture : ServerStateFixture {
  // Shared with the room's waiter entry: a test takes from it as the run would, or abandons it to
  // play a run that gave up.
  std::shared_ptr<SurfaceToolReplySlot> slot = std::make_shared<SurfaceToolReplySlot>();

  // The order matters: the request event and the waiter both belong to a room, which add_session
  // has to create first.
  ToolResultFixture() {
    add_session(kToolSession, SessionState::kRunning, kToolRun);
    request_call("c1");
    // No broker runs in these tests, so the waiter is entered by hand under the key the route
    // looks up.
    with_room(*state, kToolSession,
              [&](LiveSession::State& room) { room.tool_waiters[key("c1")] = slot; });
  }

  // Returned by value, so each call shows the room as it is at that moment; a kept copy would not
  // follow later posts.
  LiveSession::State room() { return room_state(*state, kToolSession); }
  // State and run id change together under one with_room call, so the route cannot meet one
  // without the other.
  void set_state(SessionState to, std::optional<std::string> run_id) {
    with_room(*state, kToolSession, [&](LiveSession::State& room) {
      room.record->state = to;
      room.record->run_id = std::move(run_id);
    });
  }

  // Spelled out here instead of calling tool_action_id, so the tests also pin the key's format.
  static std::string key(const std::string& call) { return kToolSession + "/" + kToolRun + "/" + call; }

  // The call id comes by value and lives in the coroutine's frame; the state is a reference and
  // must outlive the await, which run_awaitable ensures by waiting for the result.
  static boost::asio::awaitable<bool> emit_request(ServerState& state, std::string call) {
    json::object fields{{"args", "{}"}, {"call_id", call}, {"name", "lookup"}};
    auto emitted = co_await emit_event(state, kToolSession, kToolRun, "tool.requested",
                                       std::move(fields));
    co_return emitted.ok();
  }
  // ASSERT_TRUE can only stand in a function returning void, so the constructor calls this helper.
  // A failure here is recorded but does not stop the constructor.
  void request_call(const std::string& call) { ASSERT_TRUE(run_awaitable(emit_request(*state, call))); }

  // Skips HTTP parsing and routing: the body is built directly, so only the checks inside
  // post_tool_result are exercised.
  HttpResponse post(const std::string& call, const std::string& text, int exit = 0,
                    const std::string& session = kToolSession, const std::string& run = kToolRun) {
    return run_awaitable(post_tool_result(*state, session, run, call, ToolResultBody{text, exit}));
  }

  // Reads what is stored rather than what the room remembers. Columns come joined by "|", so a row
  // reads "<action key>|<payload>"; the ordering keeps comparisons stable.
  std::vector<std::string> rows(const std::string& table) {
    return query_rows(*state->connection,
                      "SELECT action_id, payload FROM " + table + " ORDER BY action_id");
  }

  // Runs `hook` inside the store's write of a result row: after the route
  // has found the waiter and before it delivers.
  void on_result_write(std::function<void()> hook) {
    // Stored in the fixture because SQLite takes a plain function pointer, which cannot carry
    // captures; the callback gets the fixture back through its user data. The fixture must
    // therefore stay alive and in place while the connection can still fire the trigger.
    hook_ = std::move(hook);
    auto made = state->connection->call([this](SqliteDb& db) {
      sqlite3_create_function(
          db.handle(), "test_hook", 0, SQLITE_UTF8, this,
          [](sqlite3_context* ctx, int, sqlite3_value**) {
            // Runs in the middle of the insert, while the connection is in use, so a hook must not
            // call the store itself.
            static_cast<ToolResultFixture*>(sqlite3_user_data(ctx))->hook_();
            sqlite3_result_null(ctx);
          },
          nullptr, nullptr);
      // The function is registered on this one connection only. A TEMP trigger belongs to the same
      // connection, so no other one can meet a trigger whose function it lacks.
      return db.exec(
          "CREATE TEMP TRIGGER hook BEFORE INSERT ON tool_results BEGIN SELECT test_hook(); END;");
    });
    ASSERT_TRUE(made) << made.error().message();
  }

  void exec(const std::string& sql) {
    auto st = state->connection->call([&](SqliteDb& db) { return db.exec(sql); });
    ASSERT_TRUE(st) << st.error().message();
  }

  std::function<void()> hook_;
};

// One accepted post must show in four places: the slot holds the reply, the waiter is gone, the
// result row is written and the request row turns complete. The exit code -1 and the Cyrillic text
// show that both pass through unchanged.
TEST(ToolResult, TheWaitingRunGetsTheResultOnce) {
  ToolResultFixture f;
  auto r = f.post("c1", "вывод", -1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"accepted":true})");
  auto reply = f.slot->take();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text, "вывод");
  EXPECT_EQ(reply->exit, -1);
  EXPECT_FALSE(f.room().tool_waiters.contains(f.key("c1")));
  EXPECT_EQ(f.rows("tool_results"),
            (std::vector<std::string>{f.key("c1") + R"(|{"exit":-1,"text":"вывод"})"}));
  EXPECT_EQ(f.rows("tool_requests"),
            (std::vector<std::string>{f.key("c1") + R"(|{"status":"complete"})"}));

  // The same result again changes nothing; another one is refused, also
  // once the run is over.
  EXPECT_EQ(f.post("c1", "вывод", -1).status, 200);
  // The repeat was answered with 200 but delivered nothing: the first take emptied the slot and
  // the run must not see the result twice.
  EXPECT_FALSE(f.slot->take());
  // With no active run a new result would be refused, so the 200 below shows that an already
  // recorded result is recognised before the run is checked.
  f.set_state(SessionState::kIdle, std::nullopt);
  EXPECT_EQ(f.post("c1", "вывод", -1).status, 200);
  // Only the exit code differs, 0 against the recorded -1, which is enough to make it another
  // result.
  auto conflict = f.post("c1", "вывод", 0);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, error_body("result_conflict", "different tool result already accepted"));
}

// Goes through the refusals from the outermost check inward: size, session, active run, then the
// call itself. No refusal before the abandon touches the waiter of "c1", so that call is still
// pending when the last case needs it.
TEST(ToolResult, RefusalsInTheirOrder) {
  ToolResultFixture f;
  f.request_call("gone");  // asked for, no longer waited on
  const std::string expired = error_body("tool_expired", "tool call expired or was cancelled");
  // One byte over the limit: 64 * 1024 is 65536.
  EXPECT_EQ(f.post("c1", std::string(65537, 'x')).body,
            error_body("invalid", "tool result exceeds 64 KiB"));
  EXPECT_EQ(f.post("c1", "x", 0, "1700000000-2").body, error_body("not_found", "session not found"));
  // The session exists and is running, but under another run id, so the call is not even looked
  // up.
  EXPECT_EQ(f.post("c1", "x", 0, kToolSession, "1-1").body,
            error_body("tool_expired", "run is not active"));
  // Without a waiter, the earlier request event decides the answer: "gone" was asked for and has
  // expired, while "never" was not asked for and is not found.
  EXPECT_EQ(f.post("gone", "x").body, expired);
  auto unknown = f.post("never", "x");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("not_found", "tool call not found"));
  // A run that gave up waiting: its waiter is cleared away.
  f.slot->abandon();
  // The waiter entry still exists here, but its slot no longer accepts a reply; the route has to
  // notice that and drop the entry itself.
  EXPECT_EQ(f.post("c1", "x").body, expired);
  EXPECT_FALSE(f.room().tool_waiters.contains(f.key("c1")));
  EXPECT_TRUE(f.rows("tool_results").empty());
}

// The run id still matches, so only the stopping state causes the refusal. The waiter has to
// survive it: the same call is answered once the state is running again.
TEST(ToolResult, AStoppingRunTakesNoResults) {
  ToolResultFixture f;
  f.set_state(SessionState::kStopping, kToolRun);
  EXPECT_EQ(f.post("c1", "x").body, error_body("tool_expired", "run is not active"));
  EXPECT_TRUE(f.room().tool_waiters.contains(f.key("c1")));
  f.set_state(SessionState::kRunning, kToolRun);
  // Exactly 65536 bytes is still accepted, the other side of the limit tested above.
  EXPECT_EQ(f.post("c1", std::string(65536, 'x')).status, 200);
  EXPECT_EQ(f.slot->take()->text.size(), 65536u);
}

// Fails each of the two table writes in turn. Wherever the write breaks, the room must forget the
// result and keep the waiter, or a retry would be taken for a repeat and the run would never get
// its answer.
TEST(ToolResult, ARefusedStoreWriteLetsTheRetryReachTheRun) {
  ToolResultFixture f;
  for (const char* table : {"tool_results", "tool_requests"}) {
    // RAISE(ABORT) fails the insert with the given text, which has to come back as the message of
    // the 500.
    const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
                                " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;";
    f.exec(trigger);
    auto refused = f.post("c1", "вывод");
    EXPECT_EQ(refused.status, 500) << table;
    EXPECT_EQ(refused.body, error_body("storage", "disk refused")) << table;
    EXPECT_FALSE(f.room().tool_results.contains(f.key("c1"))) << table;
    EXPECT_FALSE(f.room().tool_requests.contains(f.key("c1"))) << table;
    EXPECT_TRUE(f.room().tool_waiters.contains(f.key("c1"))) << table;
    // Delivery comes after the store: a run must not act on a result that was not recorded.
    EXPECT_FALSE(f.slot->take()) << table;
    // The trigger's name is used again in the next round, and the final post needs both tables
    // writable.
    f.exec("DROP TRIGGER refuse;");
  }
  EXPECT_EQ(f.post("c1", "вывод").status, 200);
  EXPECT_EQ(f.slot->take()->text, "вывод");
}

// Covers the gap between finding the waiter and delivering to it. The result is already being
// written when the slot is abandoned, so the route has to take it back and leave the request
// expired instead of complete.
TEST(ToolResult, ARunThatStopsWaitingWhileTheResultIsRecordedExpiresIt) {
  ToolResultFixture f;
  f.on_result_write([&] { f.slot->abandon(); });
  auto r = f.post("c1", "x");
  EXPECT_EQ(r.body, error_body("tool_expired", "tool waiter expired before result delivery"));
  // Had it stayed in the room, a repeat of this post would be answered as accepted although no run
  // received it.
  EXPECT_FALSE(f.room().tool_results.contains(f.key("c1")));
  EXPECT_FALSE(f.room().tool_waiters.contains(f.key("c1")));
  EXPECT_EQ(f.rows("tool_requests"),
            (std::vector<std::string>{f.key("c1") + R"(|{"status":"expired"})"}));
}

// Every route on a real HTTP server on 127.0.0.1 over a real server state
// whose runs talk to the scripted model server; the client-side deadline
// is short so that a call nobody answers expires within the test.
class ServedRuns {
 public:
  ServedRuns(const std::string& model_url, std::chrono::milliseconds tool_deadline)
      : fixture_(model_url) {
    // Set before the server starts, so every run sees the short deadline.
    fixture_.state->surface_tool_deadline = tool_deadline;
    // Port 0 lets the system pick a free one, so tests running side by side do not collide; the
    // number is read before the listener is released to the server.
    auto listener = TcpListener::bind(*parse_socket_address("127.0.0.1:0"));
    if (!listener) throw std::runtime_error(listener.error().message());
    port_ = listener->local_address().port;
    // Spawned before the threads start: run() returns at once on a loop that has no work.
    boost::asio::co_spawn(
        io_, serve_http(listener->release(), false, build_router(fixture_.state, kToken, std::nullopt)),
        [](std::exception_ptr, Status) {});
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  ~ServedRuns() {
    // stop() makes both run() calls return even though the server still waits for connections;
    // without it the joins would hang.
    io_.stop();
    for (auto& t : runners_) t.join();
    // The pool's threads hand results to this loop: they end before it goes.
    fixture_.state->blocking->close();
  }

  int port() const { return port_; }
  ServerState& state() { return *fixture_.state; }
  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return http_request(
        port_, method, target,
        {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}},
        body);
  }

  static constexpr const char* kToken = "served-token";

 private:
  // Declared before the loop and so destroyed after it: handlers left in the loop may still refer
  // to the state.
  RunFixture fixture_;
  boost::asio::io_context io_;
  std::vector<std::thread> runners_;
  int port_ = 0;
};

// Follows one unanswered call from end to end: the request, the expiry told to the model, a late
// answer refused while the run is busy, the normal finish, and a refusal for another reason once
// the session is idle.
TEST(ToolResult, ACallNobodyAnswersExpiresAndTheRunGoesOn) {
  TempDir gate_dir;
  const std::filesystem::path gate = gate_dir.path() / "gate";
  // The second turn holds the run in a `run` call until the test opens the
  // gate, so the late answer reaches a run that is still running.
  json::array replies{
      json::object{{"kind", "tool_calls"},
                   {"calls", json::array{json::object{{"name", "pick"}, {"id", "call-1"}}}}},
      json::object{
          {"kind", "tool_calls"},
          {"calls", json::array{json::object{
                        {"name", "run"},
                        {"arguments", json::object{{"command", "while [ ! -e '" + gate.string() +
                                                                   "' ]; do sleep 0.05; done"}}}}}}},
      json::object{{"kind", "text"}, {"content", "дальше без клиента"}}};
  // One reply per model turn: the client's tool "pick", then the blocking shell command, then the
  // closing text.
  ModelServer model(json::serialize(replies));
  ServedRuns served(model.base_url(), std::chrono::milliseconds(200));

  auto created = served.call("POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session(json::parse(created.body).at("id").as_string());
  auto tools = served.call(
      "PUT", "/v1/sessions/" + session + "/tools",
      R"({"tools":[{"type":"function","function":{"name":"pick","parameters":{"type":"object"}}}]})");
  ASSERT_EQ(tools.status, 200) << tools.body;
  // Opened before the message that starts the run, so catching tool.requested does not depend on
  // past events being replayed.
  SessionEvents events(served.port(), ServedRuns::kToken, session);
  auto posted = served.call("POST", "/v1/sessions/" + session + "/messages",
                            R"({"command_id":"1-2","text":"выбери"})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  const std::string run(json::parse(posted.body).at("run_id").as_string());
  const std::string results = "/v1/sessions/" + session + "/runs/" + run + "/tools/";

  json::value requested = events.next("tool.requested");
  ASSERT_FALSE(requested.is_null());
  EXPECT_EQ(requested.at("call_id"), "call-1");

  // Nobody answers: the model's next request carries the expiry as the
  // call's result.
  const auto second = model.wait_for_requests(2)[1].json_body();
  // The tool result is the newest message of the second request, tied to the call by its id.
  const json::object& last = second.at("messages").as_array().back().as_object();
  EXPECT_EQ(last.at("role"), "tool");
  EXPECT_EQ(last.at("tool_call_id"), "call-1");
  EXPECT_NE(json::serialize(last.at("content")).find("surface tool timed out after 60s"),
            std::string::npos)
      << json::serialize(last);

  // The answer comes late, while the run is busy with its next call.
  auto late = served.call("POST", results + "call-1/result", R"({"text":"поздно","exit":0})");
  // The run is still active, held by the gate, so this refusal comes from the call's own expiry
  // and not from the run check.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, error_body("tool_expired", "tool call expired or was cancelled"));
  auto unknown = served.call("POST", results + "call-9/result", R"({"text":"x","exit":0})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("not_found", "tool call not found"));

  // Creating the file ends the shell loop, which tests only for existence.
  std::ofstream(gate) << "open";
  json::value finished = events.next("run.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished.at("status"), "ok");
  // One request per scripted reply: the expiry neither ended the run nor caused an extra turn.
  EXPECT_EQ(model.requests().size(), 3u);

  // The broker looks at a waiting call every quarter second; the request
  // turns expired at its next look.
  const std::string stored = "SELECT payload FROM tool_requests WHERE action_id = '" +
                             tool_action_id(session, run, "call-1") + "'";
  // A limit for both polling loops below, so a state that never arrives fails the test instead of
  // hanging it.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> payload = query_rows(*served.state().connection, stored);
  while (payload != std::vector<std::string>{R"({"status":"expired"})"} &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    payload = query_rows(*served.state().connection, stored);
  }
  EXPECT_EQ(payload, (std::vector<std::string>{R"({"status":"expired"})"}));
  EXPECT_TRUE(query_rows(*served.state().connection, "SELECT action_id FROM tool_results").empty());
  // run.finished goes out before the run lets go of the session; only an
  // idle session has no active run.
  std::string state;
  while (state != "idle" && std::chrono::steady_clock::now() < guard) {
    auto current = served.call("GET", "/v1/sessions/" + session);
    ASSERT_EQ(current.status, 200) << current.body;
    state = json::parse(current.body).at("state").as_string();
    if (state != "idle") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state, "idle");
  // The same late answer as before now meets the run check first, so its message differs.
  auto after = served.call("POST", results + "call-1/result", R"({"text":"поздно","exit":0})");
  EXPECT_EQ(after.body, error_body("tool_expired", "run is not active"));
}

// Definitions without a string at /function/name are skipped, not refused: a number, a missing
// function and an array add nothing, which leaves "a" and "b".
TEST(ToolDefinitions, NamesAreTakenFromFunctionName) {
  std::vector<json::value> definitions = {
      json::parse(R"({"function":{"name":"b"}})"), json::parse(R"({"function":{"name":5}})"),
      json::parse(R"({"type":"function"})"), json::parse(R"({"function":{"name":"a"}})"),
      json::parse("[]")};
  EXPECT_EQ(tool_definition_names(definitions), (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace brelk
