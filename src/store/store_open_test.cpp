#include "store/store_open.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using testing::exec_sql;
using testing::query_rows;

void write_text(const std::filesystem::path& p, const std::string& text) {
  ASSERT_TRUE(write_file(p, text).ok());
}

TEST(StoreOpen, NewDirectoryGetsTheWholeSchema) {
  TempDir tmp;
  const auto dir = tmp.path() / "data" / "surface-api";
  auto opened = open_store(dir);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(path_is_file(dir / "store.sqlite3"));
  EXPECT_EQ(opened->store, Store{});
  auto& conn = *opened->connection;
  EXPECT_EQ(query_rows(conn, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"table|sessions", "table|messages", "table|attachments",
                                      "table|message_attachments", "table|commands",
                                      "table|surface_tools", "table|tool_results", "table|tool_requests",
                                      "table|reviews", "table|events", "table|event_sequences",
                                      "index|attachments_command"}));
  EXPECT_EQ(query_rows(conn, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('sessions')"),
            (std::vector<std::string>{"id|TEXT|0|1", "surface|TEXT|1|0", "state|TEXT|1|0",
                                      "run_id|TEXT|0|0", "context_budget|INTEGER|0|0",
                                      "context_target|INTEGER|0|0", "parent|TEXT|0|0"}));
  EXPECT_EQ(query_rows(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_rows(conn, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
}

TEST(StoreOpen, ReopenChangesNothing) {
  TempDir tmp;
  std::vector<std::string> first;
  {
    auto opened = open_store(tmp.path());
    ASSERT_TRUE(opened.ok());
    exec_sql(*opened->connection, "INSERT INTO sessions VALUES('s','web','idle',NULL,5,NULL,'p')");
    first = query_rows(*opened->connection, "SELECT sql FROM sqlite_master ORDER BY name");
  }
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
    auto db = SqliteDb::open(tmp.path() / "store.sqlite3");
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->exec("CREATE TABLE sessions(id TEXT PRIMARY KEY, surface TEXT NOT NULL, "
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
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(open_store(tmp.path() / "file" / "surface-api").ok());
}

}  // namespace
}  // namespace brelk
