/*
 * Drives the store writers against a real SQLite database and reads the outcome back, either as
 * raw SQL rows or through load_store. A small set of builders makes sessions, messages,
 * attachments and events, and a fixture opens a new store for the test that uses it. The in-memory
 * Store and the tables are separate, so an edit to a Store reaches the database only when a writer
 * is called. Order matters, because foreign keys are enforced: a session's row has to exist before
 * its events, messages and tool definitions, and an attachment before a message links to it. Raw
 * rows come back as text, columns joined by "|" and SQL nulls spelled NULL.
 */
#include "store/store_write.h"

#include <gtest/gtest.h>

#include "store/store_load.h"
#include "store/store_open.h"
#include "tests/support/store/store_records_text.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::exec_sql;
using testing::query_rows;
using testing::remove_session;

// Leaves the state and the optional fields at their defaults. The default state is stored as
// "idle", which SaveMessagesIsAllOrNothing relies on.
Session session(std::string id) {
  Session s;
  s.id = std::move(id);
  s.surface = "web";
  return s;
}

// Derives the other texts from the id, so "m1" gets command "cmd-m1", the key full_store uses for
// its command. The order of `attachments` matters: it becomes the numbering of the stored links.
Message message(std::string id, std::vector<std::string> attachments = {}) {
  Message m;
  m.id = id;
  m.command_id = "cmd-" + id;
  m.text = "text " + id;
  m.attachment_ids = std::move(attachments);
  m.state = MessageState::kApplied;
  return m;
}

// The three numbers in the part are its bytes, width and height, as the stored JSON in
// RewriteThenLoadGivesTheSameStore shows.
Attachment attachment(std::string id) {
  Attachment a;
  a.attachment_id = id;
  a.command_id = "up-" + id;
  a.filename = id + ".png";
  a.name = id;
  a.part = Part{"image", "/p/" + id, "image/png", 10, 2, 3};
  a.sha256 = "h";
  return a;
}

// Sets neither run_id nor fields; a test that needs them fills them in afterwards. The number is
// the caller's choice, and two events of one session may not share it.
Event event(std::string sid, std::uint64_t seq, std::string type) {
  Event e;
  e.seq = seq;
  e.session_id = std::move(sid);
  e.type = std::move(type);
  return e;
}

// A store with something in every map.
Store full_store() {
  Store s;
  // Session "a" has its optional fields set and "b" has none, so a round trip covers both filled
  // and NULL columns.
  Session a = session("a");
  a.state = SessionState::kRunning;
  a.run_id = "r";
  a.context_budget = 1000;
  a.context_target = 800;
  // No session "p" is in this store and the rewrite still succeeds, so a parent need not be a
  // stored session.
  a.parent = "p";
  s.sessions["a"] = a;
  s.sessions["b"] = session("b");
  // The links run x2, x1, against the key order of the attachments map, so a load that sorted them
  // by id would not compare equal.
  s.messages["a"] = {message("m1", {"x2", "x1"}), message("m2")};
  s.messages["a"][1].run_id = "r";
  s.messages["a"][1].state = MessageState::kAccepted;
  s.attachments["a"]["x1"] = attachment("x1");
  s.attachments["a"]["x2"] = attachment("x2");
  Event e = event("a", 2, "tool.completed");
  e.run_id = "r";
  // Keys are deliberately out of alphabetical order here, and in the nested command payload below,
  // so the stored text can show that they are sorted on writing.
  e.fields = json::object{{"exit", -1}, {"parts", json::array()}, {"name", "sh"}};
  s.events["a"] = {event("a", 1, "run.started"), e};
  s.commands["cmd-m1"] = json::object{{"reply", json::object{{"b", 1.5}, {"a", nullptr}}}};
  // The second definition is a bare number: any JSON value has to survive, not only objects, and
  // the list has to keep its order.
  s.surface_tools["b"] = {json::object{{"name", "pick"}}, json::value(3)};
  s.tool_results["a/r/c"] = json::object{{"text", "ok"}, {"exit", 0}};
  s.tool_requests["a/r/c"] = json::object{{"status", "completed"}};
  s.reviews["b"] = 12;
  return s;
}

// Gives a test its own store in its own directory, so no rows carry over from one test to the
// next.
class StoreWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(tmp_.path());
    // A fatal failure in SetUp makes googletest skip the test body, so conn() is not reached with
    // an empty pointer.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    conn_ = std::move(opened->connection);
  }
  StoreConnection& conn() { return *conn_; }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(*conn_, sql); }

  // Declared before conn_ and so destroyed after it: the connection goes away before the directory
  // its database was opened in.
  TempDir tmp_;
  std::unique_ptr<StoreConnection> conn_;
};

TEST_F(StoreWrite, RewriteThenLoadGivesTheSameStore) {
  const Store store = full_store();
  ASSERT_TRUE(rewrite_store(conn(), store).ok());
  auto loaded = load_store(conn());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // Boost.JSON compares objects without regard to key order, so this equality says nothing about
  // how keys were written. The text checks below pin that down.
  EXPECT_EQ(*loaded, store);
  EXPECT_EQ(
      rows("SELECT part FROM attachments WHERE id='x1'"),
      std::vector<std::string>{
          R"({"kind":"image","path":"/p/x1","mime":"image/png","bytes":10,"width":2,"height":3})"});
  EXPECT_EQ(rows("SELECT fields FROM events WHERE seq=2"),
            std::vector<std::string>{R"({"exit":-1,"name":"sh","parts":[]})"});
  EXPECT_EQ(rows("SELECT payload FROM commands"),
            std::vector<std::string>{R"({"reply":{"a":null,"b":1.5}})"});
  // A link's seq is its position in the message's attachment_ids: x2 is listed first and gets 0,
  // x1 gets 1.
  EXPECT_EQ(rows("SELECT message_id, attachment_id, seq FROM message_attachments ORDER BY seq"),
            (std::vector<std::string>{"m1|x2|0", "m1|x1|1"}));
}

TEST_F(StoreWrite, RewriteKeepsCountersAndEmptiesTheRest) {
  ASSERT_TRUE(rewrite_store(conn(), full_store()).ok());
  // The counter is put in by hand because rewrite_store does not write this table. It must outlive
  // even a rewrite that removes its session, or numbers already given out could be used again.
  exec_sql(conn(), "INSERT INTO event_sequences VALUES('a',9)");
  ASSERT_TRUE(rewrite_store(conn(), Store{}).ok());
  for (std::string table : {"sessions", "messages", "attachments", "message_attachments", "events",
                            "commands", "surface_tools", "tool_results", "tool_requests", "reviews"}) {
    EXPECT_EQ(rows("SELECT COUNT(*) FROM " + table), std::vector<std::string>{"0"}) << table;
  }
  EXPECT_EQ(rows("SELECT * FROM event_sequences"), std::vector<std::string>{"a|9"});
}

TEST_F(StoreWrite, FailedRewriteKeepsThePreviousContent) {
  ASSERT_TRUE(rewrite_store(conn(), full_store()).ok());
  const auto before = rows("SELECT session_id, seq, kind FROM events ORDER BY seq");
  Store twice = full_store();
  // Two events of "b" share number 4, so the second insert breaks the unique key after the old
  // rows were already replaced within the transaction. Only a rollback can bring them back.
  twice.events["b"] = {event("b", 4, "x"), event("b", 4, "y")};
  auto s = rewrite_store(conn(), twice);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("UNIQUE"), std::string::npos) << s.error().message();
  EXPECT_EQ(s.error().kind(), ErrorKind::kStorage);
  EXPECT_EQ(rows("SELECT session_id, seq, kind FROM events ORDER BY seq"), before);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"2"});
}

TEST_F(StoreWrite, ShutdownRewriteLeavesOutRowsOfDeletedSessions) {
  Store store = full_store();
  // An event and a message that landed after their session was deleted.
  store.events["gone"] = {event("gone", 1, "notice")};
  store.messages["gone"] = {message("late")};
  store.attachments["gone"]["z"] = attachment("z");
  store.surface_tools["gone"] = {json::value(1)};
  // With kAll the stray rows break a foreign key and the whole rewrite fails, which shows that the
  // success below comes from the filter.
  EXPECT_FALSE(rewrite_store(conn(), store, RewriteRows::kAll).ok());
  ASSERT_TRUE(rewrite_store(conn(), store, RewriteRows::kKnownSessions).ok());
  auto loaded = load_store(conn());
  ASSERT_TRUE(loaded.ok());
  // Everything under "gone" is left out and the rest is written in full, so the result equals the
  // store before the strays were added.
  EXPECT_EQ(*loaded, full_store());
}

TEST_F(StoreWrite, KeyedRecordsLastWriteWins) {
  ASSERT_TRUE(store_command(conn(), "c", json::object{{"n", 1}}).ok());
  // The payload is replaced as a whole, not merged: "n" from the first write is gone afterwards.
  ASSERT_TRUE(store_command(conn(), "c", json::object{{"z", 2}, {"a", 1}}).ok());
  EXPECT_EQ(rows("SELECT * FROM commands"), std::vector<std::string>{R"(c|{"a":1,"z":2})"});
  ASSERT_TRUE(store_tool_request(conn(), "s/r/c", json::object{{"status", "pending"}}).ok());
  ASSERT_TRUE(store_tool_request(conn(), "s/r/c", json::object{{"status", "completed"}}).ok());
  EXPECT_EQ(rows("SELECT * FROM tool_requests"),
            std::vector<std::string>{R"(s/r/c|{"status":"completed"})"});
  ASSERT_TRUE(store_tool_result(conn(), "s/r/c", json::object{{"text", "t"}, {"exit", 1}}).ok());
  EXPECT_EQ(rows("SELECT * FROM tool_results"),
            std::vector<std::string>{R"(s/r/c|{"exit":1,"text":"t"})"});
}

TEST_F(StoreWrite, UpsertUpdatesInPlace) {
  Session s = session("s");
  s.state = SessionState::kRunning;
  s.run_id = "r";
  s.context_budget = 5;
  ASSERT_TRUE(upsert_session_row(conn(), s).ok());
  // This event and the message below are children of the session's row. With them in place, an
  // upsert that deleted and reinserted the row would be refused.
  ASSERT_TRUE(store_event(conn(), event("s", 1, "run.started")).ok());
  Store store;
  store.messages["s"] = {message("m")};
  // `store` holds messages but no session "s", so this save leaves the session's row as the first
  // upsert wrote it.
  ASSERT_TRUE(save_session_messages(conn(), "s", store).ok());
  s.state = SessionState::kIdle;
  s.run_id.reset();
  s.context_budget.reset();
  s.surface = "tui";
  s.parent = "p";
  ASSERT_TRUE(upsert_session_row(conn(), s).ok());
  // The three NULLs are run_id and context_budget, cleared by the reset, and context_target, which
  // was never set. A cleared optional must overwrite the old value, not keep it.
  EXPECT_EQ(rows("SELECT * FROM sessions"), std::vector<std::string>{"s|tui|idle|NULL|NULL|NULL|p"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT * FROM event_sequences"), std::vector<std::string>{"s|1"});
}

TEST_F(StoreWrite, UnsignedBeyondTheSignedRangeIsRefused) {
  Session s = session("s");
  // SQLite integers are signed 64-bit, up to 9223372036854775807. A plain cast of this value would
  // store -1, so the write has to fail and leave no row.
  s.context_budget = UINT64_MAX;
  auto written = upsert_session_row(conn(), s);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
}

TEST_F(StoreWrite, SaveMessagesRenumbersAndReplaces) {
  Store store;
  store.sessions["s"] = session("s");
  store.attachments["s"]["a1"] = attachment("a1");
  store.attachments["s"]["a2"] = attachment("a2");
  ASSERT_TRUE(upsert_session_row(conn(), store.sessions["s"]).ok());
  // Saving messages writes links but not the attachments themselves, so these rows must be there
  // first.
  ASSERT_TRUE(store_attachment(conn(), "s", store.attachments["s"]["a1"]).ok());
  ASSERT_TRUE(store_attachment(conn(), "s", store.attachments["s"]["a2"]).ok());
  store.messages["s"] = {message("m1"), message("m2", {"a2", "a1"}), message("m3")};
  ASSERT_TRUE(save_session_messages(conn(), "s", store).ok());
  // Dropping m1 shifts the others: m2 goes from 1 to 0 and m3 from 2 to 1. The changed state must
  // reach the session's row in the same save.
  store.messages["s"].erase(store.messages["s"].begin());
  store.sessions["s"].state = SessionState::kRunning;
  ASSERT_TRUE(save_session_messages(conn(), "s", store).ok());
  EXPECT_EQ(rows("SELECT id, seq FROM messages ORDER BY seq"),
            (std::vector<std::string>{"m2|0", "m3|1"}));
  EXPECT_EQ(rows("SELECT attachment_id, seq FROM message_attachments ORDER BY seq"),
            (std::vector<std::string>{"a2|0", "a1|1"}));
  EXPECT_EQ(rows("SELECT state FROM sessions"), std::vector<std::string>{"running"});

  // An empty list is a valid save that removes the session's messages and links.
  store.messages["s"].clear();
  ASSERT_TRUE(save_session_messages(conn(), "s", store).ok());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM message_attachments"), std::vector<std::string>{"0"});
}

TEST_F(StoreWrite, SaveMessagesIsAllOrNothing) {
  Store store;
  store.sessions["s"] = session("s");
  store.messages["s"] = {message("m1")};
  // No upsert comes first: the save inserts the session's row itself, ahead of the message that
  // needs it.
  ASSERT_TRUE(save_session_messages(conn(), "s", store).ok());

  // An attachment id that was never uploaded: the foreign key refuses the
  // link and the previous rows remain, the session row included.
  store.sessions["s"].state = SessionState::kRunning;
  store.messages["s"].push_back(message("m2", {"never-uploaded"}));
  auto saved = save_session_messages(conn(), "s", store);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().message().find("FOREIGN KEY"), std::string::npos) << saved.error().message();
  EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"m1"});
  // The row was set to "running" earlier in the failed transaction, so "idle" shows that this step
  // was undone too.
  EXPECT_EQ(rows("SELECT state FROM sessions"), std::vector<std::string>{"idle"});

  // A session neither in memory nor stored cannot take messages.
  Store orphan;
  orphan.messages["nobody"] = {message("m9")};
  EXPECT_FALSE(save_session_messages(conn(), "nobody", orphan).ok());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"1"});
  // The same with the session only stored: the upsert is skipped, the save works.
  orphan.messages["s"] = {message("m7")};
  ASSERT_TRUE(save_session_messages(conn(), "s", orphan).ok());
  EXPECT_EQ(rows("SELECT id FROM messages"), std::vector<std::string>{"m7"});
}

TEST_F(StoreWrite, DeleteSessionRowsLeavesCommandsAndTools) {
  ASSERT_TRUE(rewrite_store(conn(), full_store()).ok());
  // Counters are added by hand, since the rewrite leaves them out. The one for "b" shows that the
  // delete touches only the named session.
  exec_sql(conn(), "INSERT INTO event_sequences VALUES('a',2),('b',0)");
  ASSERT_TRUE(delete_session_rows(conn(), "a").ok());
  EXPECT_EQ(rows("SELECT id FROM sessions"), std::vector<std::string>{"b"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM events"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT session_id FROM event_sequences"), std::vector<std::string>{"b"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM commands"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM tool_requests"), std::vector<std::string>{"1"});

  // The same session dropped from memory: a rewrite and a load agree with the rows.
  Store store = full_store();
  remove_session(store, "a");
  EXPECT_FALSE(store.sessions.count("a") || store.events.count("a") || store.messages.count("a") ||
               store.attachments.count("a"));
  auto loaded = load_store(conn());
  ASSERT_TRUE(loaded.ok());
  // Deleting the rows and dropping the session from memory must end in the same state. Otherwise a
  // restart would load something other than what was being served.
  EXPECT_EQ(*loaded, store);
}

TEST_F(StoreWrite, EventSequencesAndReviews) {
  ASSERT_TRUE(save_event_sequences(conn(), {{"a", 3}, {"b", 8}}).ok());
  // A counter missing from the map is left alone: "b" stays at 8.
  ASSERT_TRUE(save_event_sequences(conn(), {{"a", 4}}).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences ORDER BY session_id"),
            (std::vector<std::string>{"a|4", "b|8"}));
  // A save never takes a counter back below what was reserved.
  ASSERT_TRUE(save_event_sequences(conn(), {{"a", 2}, {"b", 9}}).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences ORDER BY session_id"),
            (std::vector<std::string>{"a|4", "b|9"}));
  // No session row exists in this test, so neither counters nor reviews depend on one.
  ASSERT_TRUE(store_review(conn(), "a", 3).ok());
  ASSERT_TRUE(store_review(conn(), "a", 5).ok());
  EXPECT_EQ(rows("SELECT * FROM reviews"), std::vector<std::string>{"a|5"});
  // Tool definitions need their session.
  EXPECT_FALSE(store_surface_tools(conn(), "nobody", {json::value(1)}).ok());
}

TEST_F(StoreWrite, CountersAreRaisedByReservesAndEventsAndNeverLowered) {
  ASSERT_TRUE(upsert_session_row(conn(), session("s")).ok());
  // A reserve needs no session row: numbers of deltas are reserved alone.
  ASSERT_TRUE(reserve_event_sequence(conn(), "s", 256).ok());
  ASSERT_TRUE(reserve_event_sequence(conn(), "other", 7).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences ORDER BY session_id"),
            (std::vector<std::string>{"other|7", "s|256"}));

  // An event under the reserve leaves the counter where it is.
  ASSERT_TRUE(store_event(conn(), event("s", 3, "run.started")).ok());
  ASSERT_TRUE(reserve_event_sequence(conn(), "s", 100).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences WHERE session_id='s'"),
            std::vector<std::string>{"s|256"});
  // With a new reserve, or above the old one, it goes up with the event.
  ASSERT_TRUE(store_event(conn(), event("s", 257, "notice"), 512).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences WHERE session_id='s'"),
            std::vector<std::string>{"s|512"});
  // No reserve is given, so the event's own number decides: 600 is above 512.
  ASSERT_TRUE(store_event(conn(), event("s", 600, "notice")).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences WHERE session_id='s'"),
            std::vector<std::string>{"s|600"});
  // Events keep the numbers they were given. Gaps are normal, since reserved numbers need not be
  // stored.
  EXPECT_EQ(rows("SELECT seq FROM events ORDER BY seq"), (std::vector<std::string>{"3", "257", "600"}));

  // A raise ahead only raises a counter the store has: one that lands after
  // its session was deleted does not bring the session back.
  ASSERT_TRUE(reserve_event_sequence_ahead(conn(), "s", 900).ok());
  ASSERT_TRUE(reserve_event_sequence_ahead(conn(), "s", 800).ok());
  EXPECT_EQ(rows("SELECT * FROM event_sequences WHERE session_id='s'"),
            std::vector<std::string>{"s|900"});
  ASSERT_TRUE(delete_session_rows(conn(), "s").ok());
  // With no counter left to raise this still succeeds and changes nothing, unlike
  // reserve_event_sequence, which created the row for "other" above.
  ASSERT_TRUE(reserve_event_sequence_ahead(conn(), "s", 1200).ok());
  EXPECT_TRUE(rows("SELECT * FROM event_sequences WHERE session_id='s'").empty());

  // An event that fails takes its counter with it.
  ASSERT_FALSE(store_event(conn(), event("nobody", 1, "notice"), 256).ok());
  EXPECT_TRUE(rows("SELECT * FROM event_sequences WHERE session_id='nobody'").empty());
}

}  // namespace
}  // namespace brelk
