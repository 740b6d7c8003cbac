// Helpers of the store tests: raw SQL against a store through the store's
// own connection.
#ifndef BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_
#define BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite_db.h"

namespace brelk::testing {

// Every row of `sql`, its columns as text ("NULL" for NULL) joined by "|".
inline std::vector<std::string> query_rows(StoreConnection& conn, const std::string& sql) {
  return conn.call([&](SqliteDb& db) {
    std::vector<std::string> rows;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().message();
    if (!stmt) return rows;
    while (true) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok()) << row.error().message();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < stmt->column_count(); ++i) {
        if (i > 0) line += '|';
        line += stmt->column_display(i);
      }
      rows.push_back(std::move(line));
    }
    return rows;
  });
}

inline void exec_sql(StoreConnection& conn, const std::string& sql) {
  auto s = conn.call([&](SqliteDb& db) { return db.exec(sql); });
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_
