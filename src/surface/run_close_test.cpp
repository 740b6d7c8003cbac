/*
 * Drives close_run against a server state with a test store and compares what each close leaves in
 * four places: the session's live stream, the global updates, the room's memory and the database
 * rows. CloseFixture subscribes to both channels before a close runs, so nothing sent is missed.
 * Refused writes are made with SQLite triggers that abort a statement, and dropping the trigger
 * lets the room's own retry go through.
 */
#include "surface/run_close.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/surface/sent_fields.h"

namespace brelk {
namespace {

using namespace brelk::testing;
namespace json = boost::json;
using boost::asio::awaitable;

// The base has built state before updates subscribes to it. The receivers in events are keyed by
// session id, so broadcast() reports sessions in id order, not in the order of sending across
// sessions.
struct CloseFixture : ServerStateFixture {
  std::map<std::string, Broadcast<SentEvent>::Receiver> events;
  Broadcast<json::value>::Receiver updates = state->global_channel.subscribe();

  // The room's receiver is taken once the session exists and kept for the whole test; a close made
  // before add() would not be seen.
  void add(const std::string& id, SessionState session_state,
           std::optional<std::string> run_id = std::nullopt) {
    add_session(id, session_state, std::move(run_id));
    events.emplace(id, state->sessions.open(id)->subscribe());
  }

  bool close(const std::string& session, const std::string& run_id, const std::string& status = "ok") {
    RunClose c;
    c.finished["error"] = nullptr;
    c.finished["status"] = status;
    return run_awaitable(close_run(*state, *state->sessions.open(session), run_id, std::move(c)));
  }

  // What the live streams were sent: "<session> <type> <fields>".
  std::vector<std::string> broadcast() {
    // Reading drains the receivers, so each call returns only what arrived since the one before.
    // An empty result after a second close therefore means that close sent nothing.
    std::vector<std::string> out;
    for (auto& [id, rx] : events) {
      while (auto r = rx.try_recv()) {
        if (!r->value) continue;
        out.push_back(r->value->session_id + " " + r->value->type + " " +
                      json::serialize(sent_fields(*r->value)));
      }
    }
    return out;
  }
  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto r = updates.try_recv()) {
      if (r->value) out.push_back(json::serialize(*r->value));
    }
    return out;
  }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(*state->connection, sql); }
};

// The run ends from kStopping with the status "cancelled", yet the session becomes idle: the
// status is only a field of the event, while the default step kRunEnded decides the state.
TEST(CloseRun, EndsTheRunWithItsRowAndOneEvent) {
  CloseFixture f;
  f.add("s", SessionState::kStopping, "r1");
  EXPECT_TRUE(f.close("s", "r1", "cancelled"));
  EXPECT_EQ(f.broadcast(),
            (std::vector<std::string>{R"(s run.finished {"error":null,"status":"cancelled"})"}));
  const Session s = room_record(*f.state, "s");
  EXPECT_EQ(s.state, SessionState::kIdle);
  EXPECT_FALSE(s.run_id);
  EXPECT_EQ(f.rows("SELECT state, run_id FROM sessions"), (std::vector<std::string>{"idle|NULL"}));
  EXPECT_EQ(f.rows("SELECT seq, run_id, kind FROM events"),
            (std::vector<std::string>{"1|r1|run.finished"}));
  auto published = f.published();
  ASSERT_EQ(published.size(), 1u);
  // The update is published from the row that admit returned after changing it, so it must already
  // carry the end state.
  EXPECT_NE(published[0].find(R"("state":"idle")"), std::string::npos) << published[0];

  // Closed once: a second close of the same run finds it gone.
  EXPECT_FALSE(f.close("s", "r1"));
  EXPECT_TRUE(f.broadcast().empty());
  // The room still keeps one event: the refused second close was not numbered or stored in memory
  // either.
  EXPECT_EQ(room_state(*f.state, "s").events.size(), 1u);
}

// Each session fails admit's check differently: "a" has no run, "b" has run "r2", and "gone" was
// never added and so has no record. In each case close_run returns false before it publishes
// anything.
TEST(CloseRun, ARunThatIsNoLongerCurrentEmitsNothing) {
  CloseFixture f;
  // Closed by recovery, and one with a successor running.
  f.add("a", SessionState::kInterrupted);
  f.add("b", SessionState::kRunning, "r2");
  EXPECT_FALSE(f.close("a", "r1"));
  EXPECT_FALSE(f.close("b", "r1"));
  EXPECT_FALSE(f.close("gone", "r1"));
  EXPECT_TRUE(f.broadcast().empty());
  EXPECT_TRUE(f.published().empty());
  EXPECT_EQ(room_record(*f.state, "a").state, SessionState::kInterrupted);
  EXPECT_EQ(room_record(*f.state, "b").run_id, "r2");
  EXPECT_TRUE(f.rows("SELECT kind FROM events").empty());
  EXPECT_EQ(f.rows("SELECT id, state, run_id FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a|interrupted|NULL", "b|running|r2"}));
}

// Polls `done` on the coroutine's executor until it holds; false after a
// guard far beyond any retry's wait, so a broken case fails, not hangs.
awaitable<bool> until(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // 6000 rounds of 10 ms give at least 60 seconds, against a longest retry wait of one second.
  // Waiting on a timer, not sleeping, leaves the executor free to run the retry being waited for.
  for (int i = 0; i < 6000; ++i) {
    if (done()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return done();
}

TEST(CloseRun, ARefusedWriteIsSentAndWrittenOnceTheStoreTakesWritesAgain) {
  // Either half of the write may be the one refused, the event's insert or the session row's
  // update. Both cases must leave neither half in the store, since the two share one transaction.
  for (const char* refused : {"INSERT ON events", "UPDATE ON sessions"}) {
    SCOPED_TRACE(refused);
    CloseFixture f;
    f.add("a", SessionState::kRunning, "r1");
    // A second running session shows that the retry writes only its own room's row: "b" must still
    // be running "r2" at the end.
    f.add("b", SessionState::kRunning, "r2");
    exec_sql(*f.state->connection, std::string("CREATE TRIGGER refuse BEFORE ") + refused +
                                       " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    // The coroutine reads its captures through the lambda object, a temporary that lives until
    // run_awaitable returns because both belong to one full expression.
    run_awaitable([&]() -> awaitable<void> {
      RunClose c;
      c.finished["error"] = nullptr;
      c.finished["status"] = "ok";
      EXPECT_TRUE(co_await close_run(*f.state, *f.state->sessions.open("a"), "r1", std::move(c)));
      // The live streams learn of the end; memory has it; the store has
      // neither the event nor the row, which stay together.
      EXPECT_EQ(f.broadcast(),
                (std::vector<std::string>{R"(a run.finished {"error":null,"status":"ok"})"}));
      {
        // The inner block gives the hold back before the wait below; the retry has to take the
        // same hold before it can write.
        auto held = co_await f.state->sessions.open("a")->hold();
        EXPECT_EQ(held->record->state, SessionState::kIdle);
        EXPECT_EQ(held->events.size(), 1u);
        EXPECT_EQ(held->unsaved_closes.size(), 1u);
      }
      EXPECT_EQ(f.rows("SELECT id, state FROM sessions ORDER BY id"),
                (std::vector<std::string>{"a|running", "b|running"}));
      EXPECT_TRUE(f.rows("SELECT kind FROM events").empty());

      // Space comes back and nothing else happens: the room writes its close itself.
      exec_sql(*f.state->connection, "DROP TRIGGER refuse");
      // The retry waits 50 ms, then 100, 200, 400, 800 and from there 1000 between tries, so the
      // rows change on the first try after the trigger is gone.
      EXPECT_TRUE(co_await until([&] {
        return f.rows("SELECT id, state, run_id FROM sessions ORDER BY id") ==
               std::vector<std::string>{"a|idle|NULL", "b|running|r2"};
      }));
      // The event is stored under the number 1 it was given in memory when the write was refused.
      EXPECT_EQ(f.rows("SELECT session_id, seq, kind FROM events"),
                (std::vector<std::string>{"a|1|run.finished"}));
    }());
    // The retry has ended (the io_context ran out of work) with nothing left.
    EXPECT_TRUE(room_state(*f.state, "a").unsaved_closes.empty());
    // The flag must be down again: while it is set, keep_unsaved adds a refused close to the list
    // without starting another retry.
    EXPECT_FALSE(room_state(*f.state, "a").close_retry);
  }
}

TEST(CloseRun, AnInterruptedRunLeavesNoClientCallPending) {
  CloseFixture f;
  f.add("s", SessionState::kRunning, "r1");
  // The keys read "<session>/<run>/<call>". Only "s/r1/c1" is both pending and of the run being
  // closed; "c2" has already completed, and the last belongs to run "r0".
  with_room(*f.state, "s", [](LiveSession::State& room) {
    room.tool_requests["s/r1/c1"] = json::object{{"name", "ask"}, {"status", "pending"}};
    room.tool_requests["s/r1/c2"] = json::object{{"status", "completed"}};
    room.tool_requests["s/r0/c1"] = json::object{{"name", "ask"}, {"status", "pending"}};
  });
  RunClose c;
  c.finished["status"] = "interrupted";
  // This step makes admit cancel the pending requests and leaves the session interrupted; the
  // default step would do neither.
  c.step = SessionStep::kRunInterrupted;
  EXPECT_TRUE(run_awaitable(close_run(*f.state, *f.state->sessions.open("s"), "r1", std::move(c))));
  const auto requests = room_state(*f.state, "s").tool_requests;
  EXPECT_EQ(requests.at("s/r1/c1").at("status"), "cancelled");
  EXPECT_EQ(requests.at("s/r1/c2").at("status"), "completed");
  EXPECT_EQ(requests.at("s/r0/c1").at("status"), "pending");
  EXPECT_EQ(f.broadcast(), (std::vector<std::string>{R"(s run.finished {"status":"interrupted"})"}));
  EXPECT_EQ(f.rows("SELECT state FROM sessions"), (std::vector<std::string>{"interrupted"}));
}

TEST(CloseRun, ARefusedCloseOfADeletedSessionIsDropped) {
  CloseFixture f;
  f.add("a", SessionState::kRunning, "r1");
  exec_sql(*f.state->connection,
           "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  run_awaitable([&]() -> awaitable<void> {
    RunClose c;
    c.finished["status"] = "ok";
    EXPECT_TRUE(co_await close_run(*f.state, *f.state->sessions.open("a"), "r1", std::move(c)));
    {
      auto held = co_await f.state->sessions.open("a")->hold();
      // Clearing the record stands for the deletion. write_unsaved then finds closes but no
      // record, drops them and ends the retry.
      held->record.reset();
    }
    // The trigger goes only after the record, so no try can succeed while the session still
    // exists, and the empty events table below comes from the drop, not from a refusal.
    exec_sql(*f.state->connection, "DROP TRIGGER refuse");
  }());
  EXPECT_TRUE(room_state(*f.state, "a").unsaved_closes.empty());
  EXPECT_TRUE(f.rows("SELECT session_id FROM events").empty());
}

}  // namespace
}  // namespace brelk
