/*
 * Tests the start-up check in two settings. The `StoreCheck` tests hold a store in memory beside
 * transcripts written to a temporary directory, and leave out of the store what a lost end of the
 * log would take with it. The `StoreIntegrity` tests open a real database, and one of them
 * overwrites an index page in the file between closing it and opening it again. The helpers derive
 * command ids by one rule, so a transcript record and its stored message match without spelling
 * both out.
 */
#include "store/store_check.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "store/store_open.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using testing::meta;
using testing::write_transcript;

// Message `m1` gets command `cm1`, the rule `stored` follows too, so both sides name the same
// command.
Rec api_user(std::string text, std::string id) {
  Rec::User u{.ts = 1, .text = std::move(text), .source = "surface"};
  u.message_id = id;
  u.command_id = "c" + id;
  return u;
}

Message stored(std::string id, std::string text, std::string run_id) {
  Message m;
  m.id = id;
  m.command_id = "c" + id;
  m.text = std::move(text);
  m.state = MessageState::kApplied;
  m.run_id = std::move(run_id);
  return m;
}

// The number is fixed at 1, which is enough while a session gets a single event.
Event run_end(std::string session, std::string run_id) {
  Event e;
  e.seq = 1;
  e.session_id = std::move(session);
  e.run_id = std::move(run_id);
  e.type = "run.finished";
  e.fields = boost::json::object{{"status", "ok"}};
  return e;
}

class StoreCheck : public ::testing::Test {
 protected:
  // Registers the session and writes its transcript, but adds no messages or events: what the
  // store holds of the exchange is for the test to set, and what it leaves out counts as lost.
  void session(const std::string& id, const std::string& surface, std::initializer_list<Rec> records) {
    Session s;
    s.id = id;
    s.surface = surface;
    store_.sessions[id] = s;
    write_transcript(dir_.path() / (id + ".jsonl"), records);
  }

  TempDir dir_;
  Store store_;
};

TEST_F(StoreCheck, ASessionWhoseLastExchangeTheStoreLacksIsNamed) {
  const Rec done = testing::done("ok");
  // Whole: the message and its run's end are stored.
  session("100-1", "web", {meta(), api_user("a", "m1"), done});
  store_.messages["100-1"] = {stored("m1", "a", "r1")};
  store_.events["100-1"] = {run_end("100-1", "r1")};
  // Still going: no end yet, none expected.
  session("100-2", "web", {meta(), api_user("a", "m1g")});
  store_.messages["100-2"] = {stored("m1g", "a", "r1")};
  // The last message is gone.
  session("100-3", "web", {meta(), api_user("a", "m2"), done, api_user("b", "m3")});
  // m3 is in the transcript alone, which is enough to name the session, whatever became of r2.
  store_.messages["100-3"] = {stored("m2", "a", "r2")};
  // The message is there, its run's end is not.
  session("100-4", "web", {meta(), api_user("a", "m4"), done});
  // The transcript goes on to `done` after m4, but no event of r4 is stored, so the end counts as
  // lost.
  store_.messages["100-4"] = {stored("m4", "a", "r4")};
  // Written before messages were named: by text.
  session("100-5", "web", {meta(), Rec::User{.ts = 1, .text = "старое", .source = "surface"}});
  // The transcript record carries no message id, so its text is all that can tie it to m5.
  store_.messages["100-5"] = {stored("m5", "старое", "r5")};
  // A command-line session holds no API exchange.
  session("100-6", "local", {meta(), testing::user("задача"), done});

  EXPECT_EQ(sessions_behind_transcripts(store_, dir_.path()),
            (std::vector<std::string>{"100-3", "100-4"}));
}

TEST_F(StoreCheck, LostMessagesComeBackWithTheirCommands) {
  session("100-7", "web", {meta(), api_user("a", "m1"), api_user("b", "m2"), api_user("c", "m3")});
  store_.messages["100-7"] = {stored("m1", "a", "r1")};
  store_.commands["cm1"] = boost::json::object{};
  // Spent by another command meanwhile: not taken back.
  store_.commands["cm3"] = boost::json::object{};

  // Of the three messages m1 is stored already and m3's command is spent, which leaves m2 as the
  // one to count.
  EXPECT_EQ(restore_messages_from_transcripts(store_, {"100-7"}, dir_.path()), 1u);
  ASSERT_EQ(store_.messages["100-7"].size(), 2u);
  const Message& back = store_.messages["100-7"][1];
  EXPECT_EQ(back.id, "m2");
  EXPECT_EQ(back.command_id, "cm2");
  EXPECT_EQ(back.text, "b");
  EXPECT_EQ(back.state, MessageState::kApplied);
  EXPECT_FALSE(back.run_id);
  EXPECT_EQ(to_json_text(store_.commands["cm2"]),
            R"({"message_id":"m2","run_id":null,"state":"applied"})");
  // Once back, nothing more comes back.
  EXPECT_EQ(restore_messages_from_transcripts(store_, {"100-7"}, dir_.path()), 0u);
}

TEST(StoreIntegrity, ASoundStoreHasNoProblems) {
  TempDir dir;
  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  auto problems = check_store_integrity(*opened->connection, 5);
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_TRUE(problems->empty());
}

// The index that keeps command ids unique, overwritten: the load never
// reads it, the check and any write of a message do, and both say the file
// is damaged.
TEST(StoreIntegrity, ADamagedIndexIsFoundAndAWriteThroughItIsToldAsDamage) {
  TempDir dir;
  std::string root_page;
  std::int64_t page_size = 0;
  {
    auto opened = open_store(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    auto found = opened->connection->call([&](SqliteDb& db) -> Status {
      if (auto st = db.exec("INSERT INTO sessions(id, surface, state) VALUES ('s', 'web', 'idle');"
                            "INSERT INTO messages VALUES ('s', 'm1', 'c1', 0, 'a', 'applied', NULL)");
          !st) {
        return st;
      }
      // The index is looked up by the column it covers, as one that SQLite makes for a constraint
      // gets a generated name.
      auto stmt = db.prepare(
          "SELECT m.rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master m, "
          "pragma_index_info(m.name) i WHERE m.type='index' AND m.tbl_name='messages' AND "
          "i.name='command_id'");
      if (!stmt) return stmt.take_error();
      auto row = stmt->step();
      if (!row) return row.take_error();
      if (!*row) return Error("no index on command_id");
      root_page = stmt->column_display(0);
      page_size = stmt->column_int64(1);
      return {};
    });
    ASSERT_TRUE(found) << found.error().message();
    // Closed before the file is edited, so that the write-ahead log is folded into the main file
    // and no open connection still holds the old page.
    ASSERT_TRUE(opened->connection->close());
  }
  {
    // Opening for both reading and writing keeps the contents; `out` alone would empty the file.
    std::fstream db(dir.path() / kStoreFileName, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1: with 4096-byte pages, page 5 starts at 4 * 4096 = 16384.
    db.seekp((std::stoll(root_page) - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\x5a');
    db.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(db.good());
  }

  auto opened = open_store(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->store.messages["s"].size(), 1u);
  auto problems = check_store_integrity(*opened->connection, 3);
  ASSERT_TRUE(problems) << problems.error().message();
  EXPECT_FALSE(problems->empty());
  EXPECT_LE(problems->size(), 3u);
  // A problem is a single line, without the `*** in database` heading SQLite may put before its
  // findings.
  for (const std::string& p : *problems) {
    EXPECT_EQ(p.find('\n'), std::string::npos) << p;
    EXPECT_FALSE(p.starts_with("*** in database")) << p;
  }
  // The new command id c2 has to go into the damaged index, so this write cannot avoid it.
  Status write = opened->connection->call([](SqliteDb& db) {
    return db.exec("INSERT INTO messages VALUES ('s', 'm2', 'c2', 1, 'b', 'applied', NULL)");
  });
  ASSERT_FALSE(write);
  EXPECT_TRUE(is_damaged_database(write.error())) << write.error().message();
  // A statement SQLite refuses as mistaken is no damage.
  Status mistaken = opened->connection->call([](SqliteDb& db) { return db.exec("SELEC 1"); });
  ASSERT_FALSE(mistaken);
  EXPECT_FALSE(is_damaged_database(mistaken.error())) << mistaken.error().message();
}

}  // namespace
}  // namespace brelk
