/*
 * Exercises the store's connection on real database files in temporary directories. The
 * StoreConnection tests cover the order of jobs, the draining of the queue on destruction and what
 * a close leaves on disk; the SqliteDb tests cover rollback and refused paths without a worker
 * thread. Several reopen the file through a new connection, so that they see what was stored and
 * not what the first connection held.
 */
#include "store/sqlite_db.h"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/store/store_test_db.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// Four threads make ten calls each. Every job counts itself in and out, so a count above 1 on
// entry means that two jobs ran at once; a job on another thread sets the same flag. The 40 rows
// at the end show that none was lost.
TEST(StoreConnection, JobsFromManyThreadsRunOneAtATimeOnTheStoreThread) {
  TempDir tmp;
  auto conn = StoreConnection::open(tmp.path() / "db.sqlite3");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  testing::exec_sql(**conn, "CREATE TABLE t(n INTEGER)");
  std::thread::id store_thread = (*conn)->call([](SqliteDb&) { return std::this_thread::get_id(); });
  EXPECT_NE(store_thread, std::this_thread::get_id());

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        auto s = (*conn)->call([&](SqliteDb& db) {
          if (++inside > 1) overlapped = true;
          if (std::this_thread::get_id() != store_thread) overlapped = true;
          // The numbers do not collide: writer 2 stores 200 to 209.
          auto st = db.exec("INSERT INTO t VALUES(" + std::to_string(w * 100 + i) + ")");
          --inside;
          return st;
        });
        EXPECT_TRUE(s.ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(testing::query_rows(**conn, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"40"});
}

TEST(StoreConnection, PostedJobsFinishBeforeTheConnectionCloses) {
  TempDir tmp;
  {
    auto conn = StoreConnection::open(tmp.path() / "db.sqlite3");
    ASSERT_TRUE(conn.ok());
    testing::exec_sql(**conn, "CREATE TABLE t(n INTEGER)");
    // The connection goes out of scope right after the last post, so jobs may still be queued when
    // its destructor starts; all ten rows must be there even so.
    for (int i = 0; i < 10; ++i) {
      (*conn)->post([](SqliteDb& db) { (void)db.exec("INSERT INTO t VALUES(1)"); });
    }
  }
  auto again = StoreConnection::open(tmp.path() / "db.sqlite3");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(testing::query_rows(**again, "SELECT COUNT(*) FROM t"), std::vector<std::string>{"10"});
}

// After the close the database file alone holds every write: the log of a
// WAL connection is folded in, so a copy of the file without it, or the
// file after the log is lost, has it all. Later use fails; the process that
// still holds the connection does not crash.
TEST(StoreConnection, CloseLeavesEverythingInTheDatabaseFileAlone) {
  TempDir tmp;
  const auto file = tmp.path() / "db.sqlite3";
  auto conn = StoreConnection::open(file);
  ASSERT_TRUE(conn.ok());
  testing::exec_sql(**conn, "PRAGMA journal_mode=WAL");
  testing::exec_sql(**conn, "CREATE TABLE t(n INTEGER)");
  for (int i = 0; i < 50; ++i)
    testing::exec_sql(**conn, "INSERT INTO t VALUES(" + std::to_string(i) + ")");
  // Shows that the log was really in use, without which the close would have nothing to fold in.
  ASSERT_TRUE(std::filesystem::exists(tmp.path() / "db.sqlite3-wal"));
  ASSERT_TRUE((*conn)->close().ok());
  // The second close finds the pointer already null and returns success.
  EXPECT_TRUE((*conn)->close().ok());

  auto later = (*conn)->call([](SqliteDb& db) { return db.exec("INSERT INTO t VALUES(99)"); });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), kClosedStoreText);
  (*conn)->post([](SqliteDb& db) { (void)db.prepare("SELECT 1"); });

  std::filesystem::create_directory(tmp.path() / "copy");
  std::filesystem::copy_file(file, tmp.path() / "copy" / "db.sqlite3");
  // SQLite may have deleted these itself on closing; removing a file that is absent is no error.
  std::filesystem::remove(tmp.path() / "db.sqlite3-wal");
  std::filesystem::remove(tmp.path() / "db.sqlite3-shm");
  for (const auto& path : {file, tmp.path() / "copy" / "db.sqlite3"}) {
    auto again = StoreConnection::open(path);
    ASSERT_TRUE(again.ok());
    // The numbers 0 to 49 add up to 49 * 50 / 2 = 1225. Had the refused insert of 99 got through,
    // the row would read 51|1324.
    EXPECT_EQ(testing::query_rows(**again, "SELECT COUNT(*), SUM(n) FROM t"),
              std::vector<std::string>{"50|1225"})
        << path;
  }
}

TEST(SqliteDb, TransactionRollsBackOnFailure) {
  TempDir tmp;
  auto db = SqliteDb::open(tmp.path() / "db.sqlite3");
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->exec("CREATE TABLE t(n INTEGER PRIMARY KEY)").ok());
  // The first insert succeeds and the second breaks the primary key, so the count of 0 below
  // proves that the good insert was undone with the bad one.
  auto s = (*db)->transaction([&]() -> Status {
    if (auto a = (*db)->exec("INSERT INTO t VALUES(1)"); !a) return a;
    return (*db)->exec("INSERT INTO t VALUES(1)");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("UNIQUE constraint failed: t.n"), std::string::npos);
  auto count = (*db)->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  ASSERT_TRUE(count->step().ok());
  EXPECT_EQ(count->column_int64(0), 0);
  // The connection is usable again afterwards.
  EXPECT_TRUE((*db)->transaction([&] { return (*db)->exec("INSERT INTO t VALUES(2)"); }).ok());
}

TEST(SqliteDb, PathThatIsNotUnicodeIsRefused) {
  TempDir tmp;
  // The byte 0xff occurs nowhere in UTF-8, so the name is refused before SQLite is asked, and no
  // file appears.
  auto db = SqliteDb::open(tmp.path() / "\xff.sqlite3");
  ASSERT_FALSE(db.ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "\xff.sqlite3"));
}

}  // namespace
}  // namespace brelk
