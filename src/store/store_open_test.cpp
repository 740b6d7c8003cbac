/*
 * Opens stores in temporary directories and checks both what is left on disk and what the returned
 * `Store` holds. The first group covers the schema, the column migrations and reopening; the
 * second covers the import of `store.json`. Each test prepares its directory before calling
 * `open_store`, because the import and the migrations run inside that call. Results are then read
 * through the connection it returned, or from the files themselves when the open was meant to
 * fail.
 */
#include "store/store_open.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using testing::exec_sql;
using testing::query_rows;

// Returns void because a gtest ASSERT needs that. A failed write ends this helper but not the
// calling test, which carries on with the failure recorded.
void write_text(const std::filesystem::path& p, const std::string& text) {
  ASSERT_TRUE(write_file(p, text).ok());
}

TEST(StoreOpen, NewDirectoryGetsTheWholeSchema) {
  TempDir tmp;
  // Neither level exists yet, so the open has to create the parent directory too.
  const auto dir = tmp.path() / "data" / "surface-api";
  auto opened = open_store(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(path_is_file(dir / "store.sqlite3"));
  EXPECT_EQ(opened->store, Store{});
  auto& conn = *opened->connection;
  // The filter drops the automatic indexes SQLite makes for primary keys and UNIQUE columns.
  // Ordering by rowid gives creation order, so the expected list follows the schema batch, with
  // the explicit index last.
  EXPECT_EQ(
      query_rows(conn,
                 "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      (std::vector<std::string>{"table|sessions", "table|messages", "table|attachments",
                                "table|message_attachments", "table|commands", "table|surface_tools",
                                "table|tool_results", "table|tool_requests", "table|reviews",
                                "table|events", "table|event_sequences", "index|attachments_command"}));
  // `notnull` is quoted because it is an SQLite keyword. `id` shows 0 there since a TEXT primary
  // key does not imply NOT NULL in SQLite, and `parent` comes last because a migration adds it.
  EXPECT_EQ(query_rows(conn, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('sessions')"),
            (std::vector<std::string>{"id|TEXT|0|1", "surface|TEXT|1|0", "state|TEXT|1|0",
                                      "run_id|TEXT|0|0", "context_budget|INTEGER|0|0",
                                      "context_target|INTEGER|0|0", "parent|TEXT|0|0"}));
  EXPECT_EQ(query_rows(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Foreign key enforcement belongs to a connection, not to the file, so this has to be asked on
  // the connection that `open_store` returned.
  EXPECT_EQ(query_rows(conn, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(StoreOpen, ReopenChangesNothing) {
  TempDir tmp;
  std::vector<std::string> first;
  {
    auto opened = open_store(tmp.path());
    ASSERT_TRUE(opened.ok());
    // The values are positional: 5 lands in `context_budget`, the fifth column, and 'p' in
    // `parent`, the seventh.
    exec_sql(*opened->connection, "INSERT INTO sessions VALUES('s','web','idle',NULL,5,NULL,'p')");
    // Taken after the migrations, whose ALTER TABLE changes the stored SQL of `sessions`. The end
    // of this block closes the first connection before the second open.
    first = query_rows(*opened->connection, "SELECT sql FROM sqlite_master ORDER BY name");
  }
  // On this second open the three ALTER statements fail with a duplicate column, which
  // `create_store_schema` accepts.
  auto again = open_store(tmp.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(query_rows(*again->connection, "SELECT sql FROM sqlite_master ORDER BY name"), first);
  ASSERT_EQ(again->store.sessions.size(), 1u);
  EXPECT_EQ(again->store.sessions["s"].context_budget, 5u);
  EXPECT_EQ(again->store.sessions["s"].parent, "p");
}

TEST(StoreOpen, OldSessionsTableGainsThreeNullColumns) {
  TempDir tmp;
  {
    // Opened directly, without `open_store`, so that the table keeps its four old columns. CREATE
    // TABLE IF NOT EXISTS later leaves it alone, and the three columns can come only from the
    // migrations.
    auto db = SqliteDb::open(tmp.path() / "store.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)
                    ->exec("CREATE TABLE sessions(id TEXT PRIMARY KEY, surface TEXT NOT NULL, "
                           "state TEXT NOT NULL, run_id TEXT);"
                           "INSERT INTO sessions VALUES('old','tui','idle',NULL);")
                    .ok());
  }
  auto opened = open_store(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(query_rows(*opened->connection, "SELECT name FROM pragma_table_info('sessions')"),
            (std::vector<std::string>{"id", "surface", "state", "run_id", "context_budget",
                                      "context_target", "parent"}));
  EXPECT_EQ(query_rows(*opened->connection, "SELECT * FROM sessions"),
            std::vector<std::string>{"old|tui|idle|NULL|NULL|NULL|NULL"});
  EXPECT_EQ(opened->store.sessions["old"].surface, "tui");
}

TEST(StoreOpen, DirectoryThatCannotBeMadeFails) {
  TempDir tmp;
  // A regular file stands where a parent directory is needed, so the directory cannot be created.
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(open_store(tmp.path() / "file" / "surface-api").ok());
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

using testing::exec_sql;
using testing::query_rows;

// A failed read gives a marker text instead of a dereferenced error, so a missing file shows up as
// a plain mismatch in the comparison.
std::string file_text(const std::filesystem::path& p) {
  auto text = read_file(p);
  return text ? *text : "<missing>";
}

TEST(StoreImport, FourEmptyMapsAreImportedAndRenamed) {
  TempDir tmp;
  // A file of the target name already exists, so the test also shows that the rename replaces it.
  // The rename matters here: this import leaves the session count at zero, and a `store.json`
  // still in place would be imported again on the next open.
  write_text(tmp.path() / "store.json.imported", "older");
  write_text(tmp.path() / "store.json", R"({"sessions":{},"events":{},"messages":{},"commands":{}})");
  auto opened = open_store(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_FALSE(path_exists(tmp.path() / "store.json"));
  EXPECT_EQ(file_text(tmp.path() / "store.json.imported"),
            R"({"sessions":{},"events":{},"messages":{},"commands":{}})");
  EXPECT_EQ(opened->store, Store{});
}

// Parsing fails before anything is written or renamed. Column 2 is the closing brace, where the
// object ends without the field.
TEST(StoreImport, EmptyObjectFailsAndLeavesTheFile) {
  TempDir tmp;
  write_text(tmp.path() / "store.json", "{}");
  auto opened = open_store(tmp.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "missing field `sessions` at line 1 column 2");
  EXPECT_EQ(opened.error().debug_form(), "Error(\"missing field `sessions`\", line: 1, column: 2)");
  EXPECT_EQ(file_text(tmp.path() / "store.json"), "{}");
}

TEST(StoreImport, OrphanMessageRollsTheImportBack) {
  TempDir tmp;
  // The messages belong to "gone", which has no session, while "s" is valid. Sessions are inserted
  // first, so the row for "s" is already written when the foreign key fails.
  write_text(
      tmp.path() / "store.json",
      R"({"sessions":{"s":{"id":"s","surface":"web","state":"idle"}},"events":{},)"
      R"("messages":{"gone":[{"id":"m","command_id":"c","text":"t","state":"applied"}]},"commands":{}})");
  auto opened = open_store(tmp.path());
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message().find("FOREIGN KEY"), std::string::npos) << opened.error().message();
  EXPECT_TRUE(path_exists(tmp.path() / "store.json"));
  EXPECT_FALSE(path_exists(tmp.path() / "store.json.imported"));
  // Going through `open_store` again would retry the import, since `store.json` is still there;
  // the plain open just looks at the tables. A sum of 0 shows that the row for "s" was rolled back
  // too.
  auto db = SqliteDb::open(tmp.path() / "store.sqlite3");
  ASSERT_TRUE(db.ok());
  auto count = (*db)->prepare(
      "SELECT (SELECT COUNT(*) FROM sessions) + (SELECT COUNT(*) FROM messages)");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->step().ok());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST(StoreImport, SnapshotRowsAreWhatTheLoadReturns) {
  TempDir tmp;
  // The map keys and inner ids differ on purpose. The session under "key" is stored by its own id
  // "s", the attachments under "x" and "y" by their `attachment_id`, and the event takes the map
  // key "s" in place of "elsewhere".
  write_text(tmp.path() / "store.json", R"({
    "sessions": {"key": {"id": "s", "surface": "web", "state": "running", "run_id": "r",
                         "title": "dropped", "turns": 4, "context_budget": 9}},
    "events": {"s": [{"seq": 3, "session_id": "elsewhere", "run_id": "r", "type": "run.started"}]},
    "messages": {"s": [{"id": "m1", "command_id": "c1", "text": "one", "state": "applied",
                        "attachment_ids": ["a2", "a1"], "run_id": "r"},
                       {"id": "m2", "command_id": "c2", "text": "two", "state": "accepted"}]},
    "attachments": {"s": {"x": {"attachment_id": "a1", "command_id": "u1", "filename": "a.txt", "name": "a",
                                "part": {"kind": "file", "path": "p1", "mime": "text/plain", "bytes": 1},
                                "sha256": "h1"},
                          "y": {"attachment_id": "a2", "command_id": "u2", "filename": "b.txt", "name": "b",
                                "part": {"kind": "file", "path": "p2", "mime": "text/plain", "bytes": 2},
                                "sha256": "h2"}}},
    "commands": {"c1": {"z": 1, "a": null}},
    "reviews": {"s": 3}
  })");
  auto opened = open_store(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(path_exists(tmp.path() / "store.json.imported"));
  const Store& s = opened->store;
  Session want;
  want.id = "s";
  want.surface = "web";
  want.state = SessionState::kRunning;
  want.run_id = "r";
  want.context_budget = 9;
  EXPECT_EQ(s.sessions.at("s"), want);  // no title or turns: they have no column
  EXPECT_EQ(s.events.at("s")[0].session_id, "s");
  // The order "a2", "a1" survives because each link row stores its position in the list, not
  // because of how the ids sort.
  EXPECT_EQ(s.messages.at("s")[0].attachment_ids, (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(s.attachments.at("s").count("a1"), 1u);
  EXPECT_EQ(query_rows(*opened->connection, "SELECT id, seq FROM messages ORDER BY seq"),
            (std::vector<std::string>{"m1|0", "m2|1"}));
  EXPECT_EQ(query_rows(*opened->connection, "SELECT payload FROM commands"),
            std::vector<std::string>{R"({"a":null,"z":1})"});
  // The import writes events but no counters, so this table stays empty even though an event with
  // seq 3 came in.
  EXPECT_EQ(query_rows(*opened->connection, "SELECT COUNT(*) FROM event_sequences"),
            std::vector<std::string>{"0"});
}

TEST(StoreImport, StoreWithSessionsLeavesTheFileAlone) {
  TempDir tmp;
  {
    auto opened = open_store(tmp.path());
    ASSERT_TRUE(opened.ok());
    exec_sql(*opened->connection, "INSERT INTO sessions VALUES('s','web','idle',NULL,NULL,NULL,NULL)");
  }
  // Text that would fail to parse: the open succeeds only because a store with a session row never
  // reads this file.
  write_text(tmp.path() / "store.json", "not json");
  auto opened = open_store(tmp.path());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(file_text(tmp.path() / "store.json"), "not json");
}

}  // namespace
}  // namespace brelk
