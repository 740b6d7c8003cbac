// Helpers of the store tests: raw SQL against a store through the store's
// own connection.
#ifndef BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_
#define BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/sqlite_db.h"

namespace brelk::testing {

// Every row of `sql`, its columns as SQLite renders them as text ("NULL"
// for NULL) joined by "|". Straight through SQLite's own interface, as a
// query of any shape needs the number of its columns.
inline std::vector<std::string> query_rows(StoreConnection& conn, const std::string& sql) {
  return conn.call([&](SqliteDb& db) {
    std::vector<std::string> rows;
    sqlite3_stmt* raw = nullptr;
    const int prepared = sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &raw, nullptr);
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
    EXPECT_EQ(prepared, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db.handle());
    if (prepared != SQLITE_OK) return rows;
    int stepped = SQLITE_ROW;
    while ((stepped = sqlite3_step(raw)) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(raw); ++i) {
        if (i > 0) line += '|';
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
        line += text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)))
                     : "NULL";
      }
      rows.push_back(std::move(line));
    }
    EXPECT_EQ(stepped, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db.handle());
    return rows;
  });
}

inline void exec_sql(StoreConnection& conn, const std::string& sql) {
  auto s = conn.call([&](SqliteDb& db) { return db.exec(sql); });
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error().message();
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_STORE_STORE_TEST_DB_H_
