// A thin layer over one SQLite connection and its statements, errors as
// `Error` values with SQLite's own message; and `StoreConnection`, which owns
// the connection together with the one thread that uses it, so every use of
// the store is serialised in the order it was asked for.
#ifndef BRELK_STORE_SQLITE_DB_H_
#define BRELK_STORE_SQLITE_DB_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brelk {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status bind_text(int index, std::string_view text);
  Status bind_optional_text(int index, const std::optional<std::string>& text);
  Status bind_int64(int index, std::int64_t n);
  // An unsigned value beyond the signed 64-bit range cannot be stored as an
  // SQLite integer and is refused instead of wrapping.
  Status bind_unsigned(int index, std::uint64_t n);
  Status bind_optional_unsigned(int index, const std::optional<std::uint64_t>& n);
  Status bind_null(int index);

  // Steps once: true with a row to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, for statements that return no rows.
  Status run();
  // Makes the statement ready to run again with new parameters.
  void reset();

  // Columns are numbered from 0.
  bool column_is_null(int index) const;
  // Any value as SQLite renders it as text; "NULL" for NULL.
  std::string column_display(int index) const;
  std::int64_t column_int64(int index) const;
  // Checked column reads: a NULL or a value of another type is an error
  // naming the column, as is text that is not valid UTF-8.
  Result<std::string> column_text(int index) const;
  Result<std::optional<std::string>> column_optional_text(int index) const;
  Result<std::int64_t> column_integer(int index) const;
  Result<std::optional<std::uint64_t>> column_optional_unsigned(int index) const;

 private:
  Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// What a use of a connection after its close is told.
inline constexpr std::string_view kClosedStoreText = "хранилище уже закрыто: сервер останавливается";

// Whether `e` is SQLite telling that the database file itself is damaged
// ("database disk image is malformed", its schema too, or "file is not a
// database"), as opposed to a refused, busy or mistaken operation.
bool is_damaged_database(const Error& e);

class SqliteDb {
 public:
  // Read-write, created when absent, in SQLite's multi-thread mode (the
  // caller serialises use).
  static Result<std::unique_ptr<SqliteDb>> open(const std::filesystem::path& path);
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  Status set_busy_timeout(int milliseconds);
  // Runs a text of statements one after the other, stopping at the first
  // failure; the statements before it stay done.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // BEGIN DEFERRED ... COMMIT around `body`; a failure of the body or of the
  // commit rolls back and is returned.
  Status transaction(const std::function<Status()>& body);

  // Folds the write-ahead log into the database file and closes the
  // connection, so the file alone holds every committed write. Later use
  // fails with kClosedStoreText; closing twice is no error.
  Status checkpoint_and_close();
  // sqlite3_interrupt, from any thread; nothing once closed.
  void interrupt();
  // The connection itself, for tests that query it or hook into it past
  // this layer.
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
  // Held where db_ is closed and where another thread interrupts it.
  std::mutex closing_;
};

// The store's connection and its thread. Work handed to `call` runs on that
// thread, one job at a time in the order asked; the caller waits for it.
// Work handed to `post` runs the same way without waiting.
class StoreConnection {
 public:
  // Opens the database at `path` on the new thread.
  static Result<std::unique_ptr<StoreConnection>> open(const std::filesystem::path& path);
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  // Finishes the jobs already asked for, then closes the connection.
  ~StoreConnection();

  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&, SqliteDb&> {
    using R = std::invoke_result_t<F&, SqliteDb&>;
    if constexpr (std::is_same_v<R, Status>) {
      Status done = on_worker([&] { return fn(*db_); });
      if (!done) refused_.store(true);
      return done;
    } else {
      return on_worker([&] { return fn(*db_); });
    }
  }

  // Whether a write handed to `call` ever failed: then the store may lack
  // what memory holds, which the writes through it no longer tell.
  bool refused_a_write() const { return refused_.load(); }

  // Ends the statement the worker runs now, and those it starts until it
  // has none running, with SQLite's "interrupted" (a transaction is rolled
  // back). Safe from any thread.
  void interrupt();

  // A job for later; an exception it throws is dropped.
  void post(std::function<void(SqliteDb&)> job);

  // After the jobs already asked for: checkpoint_and_close on the worker.
  // Jobs asked for later still run and find the connection closed.
  Status close() {
    return call([](SqliteDb& db) { return db.checkpoint_and_close(); });
  }

 private:
  StoreConnection();

  template <class F>
  auto on_worker(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == worker_.get_id()) return fn();
    std::promise<R> done;
    auto result = done.get_future();
    enqueue([&] {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          done.set_value();
        } else {
          done.set_value(fn());
        }
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    return result.get();
  }

  void enqueue(std::function<void()> job);
  void run_jobs();

  std::unique_ptr<SqliteDb> db_;
  std::atomic<bool> refused_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace brelk

#endif  // BRELK_STORE_SQLITE_DB_H_
