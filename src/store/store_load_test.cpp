/*
 * Tests the loading of rows and the settling of interrupted sessions separately. The `StoreLoad`
 * tests put rows into a real database with plain SQL and read them back through `load_store` or
 * `load_event_sequences`. The `Recovery` tests build a `Store` and counters by hand and open no
 * database. Where the order of events matters they compare the events' JSON text, which checks
 * number, run id, type and fields in one go.
 */
#include "store/store_load.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "store/store_open.h"
#include "tests/support/api/event_text.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using testing::exec_sql;

class StoreLoad : public ::testing::Test {
 protected:
  // Inserts the session `s` that rows of the other tables refer to. A failed assertion here keeps
  // the test body from running, so the tests may use `conn_` without checking it.
  void SetUp() override {
    auto opened = open_store(tmp_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // Just the connection is kept; the tests load the store themselves once their rows are in.
    conn_ = std::move(opened->connection);
    exec_sql(*conn_, "INSERT INTO sessions VALUES('s','web','idle',NULL,NULL,NULL,NULL)");
  }
  Result<Store> load() { return load_store(*conn_); }

  // Declared before `conn_` and so destroyed after it: the connection is gone before its directory
  // is.
  TempDir tmp_;
  std::unique_ptr<StoreConnection> conn_;
};

TEST_F(StoreLoad, MessagesAndLinksComeInSeqOrder) {
  // The rows go in against their `seq` order, M2 with 1 before M1 with 0 and link a with 1 before
  // link b with 0, so insertion order would give the wrong lists. Attachment b also leaves out
  // width and height, which the load accepts.
  exec_sql(*conn_,
           "INSERT INTO attachments VALUES('s','a','u1','f','n','{\"kind\":\"file\",\"path\":\"p\","
           "\"mime\":\"x/y\",\"bytes\":1,\"width\":0,\"height\":0}','h');"
           "INSERT INTO attachments VALUES('s','b','u2','f','n','{\"kind\":\"file\",\"path\":\"p\","
           "\"mime\":\"x/y\",\"bytes\":1}','h');"
           "INSERT INTO messages VALUES('s','M2','c2',1,'two','applied',NULL);"
           "INSERT INTO messages VALUES('s','M1','c1',0,'one','applied','r');"
           "INSERT INTO message_attachments VALUES('s','M2','a',1);"
           "INSERT INTO message_attachments VALUES('s','M2','b',0);");
  // A link whose message is not in the list is dropped.
  exec_sql(*conn_,
           "PRAGMA foreign_keys=OFF; INSERT INTO message_attachments VALUES('s','ghost','a',0);"
           "PRAGMA foreign_keys=ON;");
  auto store = load();
  ASSERT_TRUE(store.ok()) << store.error().message();
  const auto& list = store->messages.at("s");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "M1");
  EXPECT_EQ(list[0].run_id, "r");
  // The link to `ghost` leaves no trace here: M2 has its own two attachments, ordered by `seq`.
  EXPECT_EQ(list[1].attachment_ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(store->attachments.at("s").at("b").part.mime, "x/y");
}

TEST_F(StoreLoad, TolerableAndFatalRows) {
  struct Case {
    std::string sql;
    // Matched as a part of the message, not as the whole of it.
    std::string error;  // empty: the load succeeds
  };
  // The first two rows load and the others must fail. X'41' is a blob where text is expected, and
  // the cast of X'FF' stores text that is not valid UTF-8, which SQLite accepts without checking.
  const Case cases[] = {
      {"INSERT INTO events VALUES('s',1,NULL,'notice','{not json')", ""},
      {"INSERT INTO surface_tools VALUES('s','[]')", ""},
      {"INSERT INTO tool_requests VALUES('x','{bad')", "key must be a string"},
      {"INSERT INTO tool_results VALUES('x','1 2')", "trailing characters"},
      {"INSERT INTO surface_tools VALUES('s','{}')", "invalid type: map, expected a sequence"},
      {"INSERT INTO sessions VALUES('t','web','idle',NULL,-1,NULL,NULL)", "out of range"},
      {"INSERT INTO sessions VALUES('t',X'41','idle',NULL,NULL,NULL,NULL)", "Invalid column type Blob"},
      {"INSERT INTO attachments VALUES('s','a','u','f','n','{\"kind\":\"file\"}','h')",
       "Conversion error from type Text at index: 5, missing field `path`"},
      {"INSERT INTO commands VALUES('c',CAST(X'FF' AS TEXT))", "invalid utf-8"},
  };
  for (const auto& c : cases) {
    // Each case runs in a transaction that is rolled back, so a bad row cannot fail the cases
    // after it. The load sees the uncommitted row because it uses the same connection.
    exec_sql(*conn_, "BEGIN");
    exec_sql(*conn_, c.sql);
    auto store = load();
    if (c.error.empty()) {
      EXPECT_TRUE(store.ok()) << c.sql << ": " << store.error().message();
    } else {
      ASSERT_FALSE(store.ok()) << c.sql;
      EXPECT_NE(store.error().message().find(c.error), std::string::npos)
          << c.sql << " -> " << store.error().message();
      // Whatever went wrong inside, a bad row surfaces as a storage error.
      EXPECT_EQ(store.error().kind(), ErrorKind::kStorage);
    }
    exec_sql(*conn_, "ROLLBACK");
  }
  // The tolerated event once more, now to see what became of it: the event is there and its fields
  // are null.
  exec_sql(*conn_, "INSERT INTO events VALUES('s',1,NULL,'notice','{not json')");
  auto store = load();
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->events.at("s")[0].fields.is_null());
}

TEST_F(StoreLoad, EventSequences) {
  auto empty = load_event_sequences(*conn_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // `gone` has no row in `sessions`, yet its counter loads, as the two tables are read
  // independently.
  exec_sql(*conn_, "INSERT INTO event_sequences VALUES('s',7),('gone',2)");
  auto seqs = load_event_sequences(*conn_);
  ASSERT_TRUE(seqs.ok());
  EXPECT_EQ(*seqs, (EventSequences{{"gone", 2}, {"s", 7}}));
}

// `state` must be a name `session_state_named` knows, since its result is dereferenced unchecked.
Session session(std::string id, std::string state, std::optional<std::string> run_id) {
  Session s;
  s.id = std::move(id);
  s.surface = "web";
  s.state = *session_state_named(state);
  s.run_id = std::move(run_id);
  return s;
}

// Leaves the run id empty; tests that look at the events set it afterwards. As above, the state
// name must be a known one.
Message message_in_state(std::string id, std::string state) {
  Message m;
  m.id = id;
  m.command_id = "c" + id;
  m.text = "t";
  m.state = *message_state_named(state);
  return m;
}

TEST(Recovery, RunningSessionIsClosedOff) {
  Store store;
  store.sessions["S"] = session("S", "running", "R");
  store.tool_requests["S/R/a"] = boost::json::object{{"status", "pending"}, {"name", "t"}};
  store.tool_requests["S/R/b"] = boost::json::object{{"status", "expired"}};
  // Another run of the same session, so its pending request is not touched.
  store.tool_requests["S/X/c"] = boost::json::object{{"status", "pending"}};
  // Lacks the slash after the run id and so does not match the prefix `S/R/`.
  store.tool_requests["S/R"] = boost::json::object{{"status", "pending"}};
  // 2 and 4 are in the transcript: the run took them (4 just as a stop
  // cancelled it); 3 no run took.
  store.messages["S"] = {message_in_state("1", "applied"), message_in_state("2", "accepted"),
                         message_in_state("3", "accepted"), message_in_state("4", "cancelled")};
  for (Message& m : store.messages["S"]) m.run_id = "R";
  EventSequences seqs{{"S", 7}};
  // Message 1 is taken but already applied, so it gets no event. The 3 listed under `other` must
  // not count for S, where message 3 stays untaken.
  const TakenMessages taken{{"S", {"1", "2", "4"}}, {"other", {"3"}}};
  EXPECT_EQ(recover_interrupted_runs(store, seqs, taken), std::vector<std::string>{"S"});

  EXPECT_EQ(store.sessions["S"].state, SessionState::kInterrupted);
  EXPECT_FALSE(store.sessions["S"].run_id);
  // Cancelling changes the status alone; the name is still there.
  EXPECT_EQ(to_json_text(store.tool_requests["S/R/a"]), R"({"name":"t","status":"cancelled"})");
  EXPECT_EQ(to_json_text(store.tool_requests["S/R/b"]), R"({"status":"expired"})");
  EXPECT_EQ(to_json_text(store.tool_requests["S/X/c"]), R"({"status":"pending"})");
  EXPECT_EQ(to_json_text(store.tool_requests["S/R"]), R"({"status":"pending"})");
  EXPECT_EQ(store.messages["S"][0].state, MessageState::kApplied);
  EXPECT_EQ(store.messages["S"][1].state, MessageState::kApplied);
  EXPECT_EQ(store.messages["S"][2].state, MessageState::kCancelled);
  EXPECT_EQ(store.messages["S"][3].state, MessageState::kApplied);
  // Four events are added to a counter of 7: two applied, one end and one cancelled.
  EXPECT_EQ(seqs["S"], 11);
  std::vector<std::string> events;
  for (const Event& e : store.events["S"]) events.push_back(event_json(e));
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"seq":8,"session_id":"S","run_id":"R","type":"message.applied","message_id":"2","text":"t"})",
          R"({"seq":9,"session_id":"S","run_id":"R","type":"message.applied","message_id":"4","text":"t"})",
          R"({"seq":10,"session_id":"S","run_id":"R","type":"run.finished","status":"interrupted"})",
          R"({"seq":11,"session_id":"S","run_id":"R","type":"message.cancelled","message_id":"3","text":"t"})",
      }));
}

// Messages left waiting in a session whose run is over (by a server that
// lost them) are answered as recovery answers those of a run left going:
// taken when the transcript holds them, else cancelled, each announced.
// A session with a run going is recovery's, not this.
TEST(Recovery, StrandedMessagesOfSessionsWithoutARunAreSettled) {
  Store store;
  store.sessions["S"] = session("S", "error", std::nullopt);
  store.sessions["G"] = session("G", "running", "R");
  store.messages["S"] = {message_in_state("1", "applied"), message_in_state("2", "accepted"),
                         message_in_state("3", "accepted")};
  store.messages["G"] = {message_in_state("4", "accepted")};
  for (auto& [id, list] : store.messages) {
    for (Message& m : list) m.run_id = "R";
  }
  EventSequences seqs{{"S", 5}};
  // Message 3 was taken and gets number 6, ahead of message 2 with 7, although 2 comes first in
  // the list: taken messages are announced before cancelled ones.
  EXPECT_EQ(settle_stranded_messages(store, seqs, {{"S", {"1", "3"}}}), std::vector<std::string>{"S"});
  EXPECT_EQ(store.messages["S"][1].state, MessageState::kCancelled);
  EXPECT_EQ(store.messages["S"][2].state, MessageState::kApplied);
  EXPECT_EQ(store.messages["G"][0].state, MessageState::kAccepted);
  EXPECT_EQ(seqs["S"], 7);
  std::vector<std::string> events;
  for (const Event& e : store.events["S"]) events.push_back(event_json(e));
  EXPECT_EQ(
      events,
      (std::vector<std::string>{
          R"({"seq":6,"session_id":"S","run_id":"R","type":"message.applied","message_id":"3","text":"t"})",
          R"({"seq":7,"session_id":"S","run_id":"R","type":"message.cancelled","message_id":"2","text":"t"})",
      }));
  // A second pass finds nothing: S has no accepted message left, and G is passed over because its
  // run is still going.
  EXPECT_TRUE(settle_stranded_messages(store, seqs).empty());
}

TEST(Recovery, AStoredEndStandsAndOnlyTheStateFollowsIt) {
  // The state follows the stored status: a run that ended in `error` leaves the session idle, an
  // interrupted one leaves it interrupted.
  const struct {
    const char* status;
    SessionState after;
  } cases[] = {{"error", SessionState::kIdle}, {"interrupted", SessionState::kInterrupted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Store store;
    store.sessions["S"] = session("S", "running", "R");
    store.messages["S"] = {message_in_state("1", "applied"), message_in_state("2", "accepted")};
    Event end;
    end.seq = 4;
    end.session_id = "S";
    end.run_id = "R";
    end.type = "run.finished";
    end.fields = boost::json::object{{"status", c.status}};
    store.events["S"] = {end};
    EventSequences seqs{{"S", 4}};
    EXPECT_EQ(recover_interrupted_runs(store, seqs), std::vector<std::string>{"S"});
    EXPECT_EQ(store.sessions["S"].state, c.after);
    EXPECT_FALSE(store.sessions["S"].run_id);
    // The stored end plus one cancellation: no second `run.finished` is added for the same run.
    ASSERT_EQ(store.events["S"].size(), 2u);
    EXPECT_EQ(store.events["S"].back().type, "message.cancelled");
    EXPECT_EQ(seqs["S"], 5);
    EXPECT_EQ(store.messages["S"][1].state, MessageState::kCancelled);
  }
}

TEST(Recovery, ACounterAtTheStoresLimitIsRefused) {
  const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // The boundary itself: limit - 256 leaves exactly the 256 numbers asked for and passes, while
  // one more, tried below, leaves 255 and is refused.
  EXPECT_TRUE(refuse_exhausted_counters({{"a", 7}, {"b", largest - 256}}, 256));
  for (std::int64_t counter : {largest - 255, largest}) {
    Status refused = refuse_exhausted_counters({{"a", 7}, {"b", counter}}, 256);
    ASSERT_FALSE(refused);
    // The message has to name b, the session at the limit, and not a, whose counter is fine.
    EXPECT_NE(refused.error().message().find("счётчик событий сессии b"), std::string::npos)
        << refused.error().message();
  }
}

TEST(Recovery, NumberingWithoutCounter) {
  Store store;
  // `stopping` is recovered just as `running` is.
  store.sessions["A"] = session("A", "stopping", "R");
  Event e3, e5;
  e3.seq = 3;
  e5.seq = 5;
  // The larger number stands first, so taking the last event's number would give 4 instead of 6.
  store.events["A"] = {e5, e3};
  // No run id, but no parent either, so unlike a sub-agent it is recovered, and its end event
  // carries no run id.
  store.sessions["B"] = session("B", "running", std::nullopt);
  // The key of a request made without a run id has an empty middle part, hence the two slashes.
  store.tool_requests["B//x"] = boost::json::object{{"status", "pending"}};
  EventSequences seqs;
  EXPECT_EQ(recover_interrupted_runs(store, seqs), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(store.events["A"].back().seq, 6u);
  EXPECT_EQ(seqs["A"], 6);
  // With neither a counter nor events the first number is 1.
  EXPECT_EQ(store.events["B"].back().seq, 1u);
  EXPECT_FALSE(store.events["B"].back().run_id);
  EXPECT_EQ(seqs["B"], 1);
  EXPECT_EQ(to_json_text(store.tool_requests["B//x"]), R"({"status":"cancelled"})");
}

TEST(Recovery, OtherStatesAndLiveSubAgentsAreLeftAlone) {
  Store store;
  for (std::string state : {"idle", "error", "interrupted", "failed"}) {
    store.sessions[state] = session(state, state, std::nullopt);
    // Accepted messages alone do not bring a session into this recovery; without an active run
    // they are for `settle_stranded_messages`.
    store.messages[state] = {message_in_state(state, "accepted")};
  }
  // A sub-agent the session index takes to be alive.
  Session child = session("child", "running", std::nullopt);
  // The parent is what marks the session as a sub-agent; with no run id of its own it is left
  // running.
  child.parent = "idle";
  store.sessions["child"] = child;
  // Would match the prefix `idle//` if the idle session were recovered, so a change here would
  // show in the comparison.
  store.tool_requests["idle//a"] = boost::json::object{{"status", "pending"}};
  const Store before = store;
  EventSequences seqs;
  EXPECT_TRUE(recover_interrupted_runs(store, seqs).empty());
  // Comparing whole stores also catches an empty event or message list created by a mere lookup.
  EXPECT_EQ(store, before);
  EXPECT_TRUE(seqs.empty());

  // A sub-agent session running an API run of its own is recovered.
  store.sessions["child"].run_id = "R";
  // The run id alone makes the difference: the state and the parent are the same as in the call
  // above.
  EXPECT_EQ(recover_interrupted_runs(store, seqs), std::vector<std::string>{"child"});
}

}  // namespace
}  // namespace brelk
