/*
 * Turns SQLite calls into `Status`, `Result` and `Error` values, and gives a connection one worker
 * thread of its own. A statement is prepared from an open SqliteDb, then bound, stepped and read,
 * and finalised by whoever owns it last. StoreConnection queues closures under a mutex, and its
 * worker takes them from the front and runs them against the one SqliteDb, which is opened on that
 * thread too. Closing nulls the connection pointer; exec, prepare and the busy timeout test it
 * first, so work queued behind a close gets an error.
 */
#include "store/sqlite_db.h"

#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/unicode.h"
#include "platform/descriptor_shortage.h"
#include "platform/fs.h"

namespace brelk {

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // The source must forget the handle, or both destructors would finalise the same statement.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On a self-move the finalise below would destroy the very handle that is to be kept.
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {

// SQLite's own text; when the file system refused (a full disk, no
// permission, an I/O error) it becomes the sentence every refused file
// operation is told in, naming the database file.
bool is_file_refusal(int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR. Without the mask the extended codes would fall to the default.
  switch (code & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

Error sqlite_error(sqlite3* db, int code, std::string message) {
  // Some writes SQLite reports as an I/O error (growing the shared-memory
  // index, for one) fail only because the disk is full: say so, as a
  // refused write of the database itself is told.
  const int system_code = db ? sqlite3_system_errno(db) : 0;
  if ((code & 0xff) == SQLITE_IOERR && (system_code == ENOSPC || system_code == EDQUOT)) {
    message = sqlite3_errstr(SQLITE_FULL);
  }
  // A file it could not open for want of a descriptor is no fault of the
  // database: the system's reason says what ran out.
  const bool shortage = is_file_refusal(code) && is_descriptor_shortage(system_code);
  if (shortage) message = fmt::format("{}: {}", message, system_reason(system_code));
  // The name is empty or null for an in-memory or temporary database; there is then no file to
  // name and the message stays as it is.
  const char* file = sqlite3_db_filename(db, "main");
  if (is_file_refusal(code) && file && *file)
    message = path_failure_text(FileAction::kWrite, file, message);
  // Only a shortage carries its system code on in the error; other failures become storage errors
  // told by text alone.
  if (shortage) return Error::os(system_code, std::move(message));
  return Error::storage(std::move(message));
}

// SQLite keeps the code and text of the latest call only, so this has to run before anything else
// uses the connection.
Error last_error_of(sqlite3* db) {
  return sqlite_error(db, sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

}  // namespace

bool is_damaged_database(const Error& e) {
  // SQLite's errors reach an Error as text only; these are the texts its
  // damage codes give (the schema's with the object named after them).
  const std::string& text = e.message();
  for (const char* said : {sqlite3_errstr(SQLITE_CORRUPT), sqlite3_errstr(SQLITE_NOTADB),
                           static_cast<const char*>("malformed database schema")}) {
    // A search rather than a comparison, because the text may have a path or an object's name
    // around it.
    if (text.find(said) != std::string::npos) return true;
  }
  return false;
}

Error Statement::last_error() const { return last_error_of(db_); }

Status Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may be gone
  // before the statement is stepped.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return last_error();
  }
  return {};
}

// An absent value is stored as SQL NULL, which column_optional_text reads back as absent.
Status Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

Status Statement::bind_int64(int index, std::int64_t n) {
  if (sqlite3_bind_int64(stmt_, index, n) != SQLITE_OK) return last_error();
  return {};
}

Status Statement::bind_unsigned(int index, std::uint64_t n) {
  // 9223372036854775807 still passes; one more is refused, where the cast below would have turned
  // it into -9223372036854775808.
  if (n > static_cast<std::uint64_t>(INT64_MAX)) {
    return Error::storage(fmt::format("integer {} is out of range for the store", n));
  }
  return bind_int64(index, static_cast<std::int64_t>(n));
}

Status Statement::bind_optional_unsigned(int index, const std::optional<std::uint64_t>& n) {
  return n ? bind_unsigned(index, *n) : bind_null(index);
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return last_error();
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Every other code ends here as an error, a busy or interrupted database included; nothing is
  // retried at this level.
  return last_error();
}

Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return row.take_error();
    if (!*row) return {};
  }
}

// The result of sqlite3_reset is ignored because it only repeats the failure that the last step
// already returned. A reset alone keeps the old parameters; clearing them makes one that is not
// bound again NULL instead of the previous run's value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_display(int index) const {
  if (column_is_null(index)) return "NULL";
  // The text is fetched before its length, since the fetch may convert the value: the integer 40
  // becomes "40", and only then does the byte count say 2.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// To be asked before the column is read as text: after a conversion SQLite no longer defines the
// type it reports.
bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// Unchecked: SQLite converts what it finds, so NULL reads as 0. column_integer refuses such
// values.
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Result<std::string> Statement::column_text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // The type is tested before the read because SQLite would otherwise convert silently, and a
  // stored 5 would come back as "5" instead of an error.
  if (type != SQLITE_TEXT) {
    return Error::storage(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                      index, sqlite3_column_name(stmt_, index)));
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // SQLite stores text without checking its encoding, so invalid bytes can come out of a TEXT
  // column.
  if (!is_valid_utf8(text)) {
    return Error::storage(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index));
  }
  return text;
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  auto text = column_text(index);
  if (!text) return text.take_error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_integer(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) {
    return Error::storage(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type),
                                      index, sqlite3_column_name(stmt_, index)));
  }
  return column_int64(index);
}

Result<std::optional<std::uint64_t>> Statement::column_optional_unsigned(int index) const {
  if (column_is_null(index)) return std::optional<std::uint64_t>();
  auto n = column_integer(index);
  if (!n) return n.take_error();
  // Cast without this check, -1 would become 18446744073709551615.
  if (*n < 0) return Error::storage(fmt::format("Integer {} out of range at index {}", *n, index));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

// ---- SqliteDb ----

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const std::filesystem::path& path) {
  const std::string name = path.string();
  // SQLite takes file names as UTF-8, so other names are refused before anything is created on
  // disk.
  if (!is_valid_utf8(name))
    return Error::storage(fmt::format("path is not valid unicode: {}", to_valid_utf8(name)));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // A failed open usually still yields a handle, which holds the message and must be closed after
  // that is read. The handle is null only when there was no memory for it, and closing null does
  // nothing.
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    if (is_file_refusal(rc)) return Error::storage(path_failure_text(FileAction::kOpen, path, message));
    return Error::storage(std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqliteDb>(new SqliteDb(db));
}

SqliteDb::~SqliteDb() {
  // Null after checkpoint_and_close, which has then already closed the connection.
  if (db_) sqlite3_close_v2(db_);
}

// The checkpoint runs before the lock is taken, so interrupt() need not wait for it. The first
// failure is the one returned: a close error counts only when the checkpoint went well, and the
// pointer is nulled in either case.
Status SqliteDb::checkpoint_and_close() {
  if (!db_) return {};
  // TRUNCATE waits for no reader (this is the only connection) and leaves
  // the log empty, so a log file lost afterwards loses nothing.
  Status folded = exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Statements still open keep a v2 close from freeing the connection until
  // they are finalised; the file is complete either way.
  std::lock_guard lock(closing_);
  if (sqlite3_close_v2(db_) != SQLITE_OK && folded) folded = last_error();
  db_ = nullptr;
  return folded;
}

void SqliteDb::interrupt() {
  // SQLite forbids interrupting a closed connection, so the test and the call share the lock under
  // which the pointer is nulled.
  std::lock_guard lock(closing_);
  if (db_) sqlite3_interrupt(db_);
}

// Runs on the caller's thread, not through the queue, where it would wait behind the very
// statement it is to stop.
void StoreConnection::interrupt() {
  if (db_) db_->interrupt();
}

Error SqliteDb::last_error() const { return last_error_of(db_); }

Status SqliteDb::set_busy_timeout(int milliseconds) {
  if (!db_) return Error::storage(std::string(kClosedStoreText));
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return last_error();
  return {};
}

Status SqliteDb::exec(std::string_view sql) {
  if (!db_) return Error::storage(std::string(kClosedStoreText));
  // sqlite3_exec needs a terminating zero, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error e = sqlite_error(db_, sqlite3_extended_errcode(db_), message ? message : sqlite3_errstr(rc));
  // SQLite allocated this text and leaves freeing it to the caller; the error above was built from
  // it first.
  sqlite3_free(message);
  return e;
}

Result<Statement> SqliteDb::prepare(std::string_view sql) {
  if (!db_) return Error::storage(std::string(kClosedStoreText));
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in `sql`, where exec runs them all. The length is passed, so
  // the view needs no terminating zero.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return last_error();
  }
  return Statement(db_, stmt);
}

// Not to be nested: SQLite refuses a BEGIN inside a transaction. A deferred one takes no lock
// until its first read or write, so a busy database shows up in `body` or at the COMMIT rather
// than here.
Status SqliteDb::transaction(const std::function<Status()>& body) {
  if (auto begun = exec("BEGIN DEFERRED"); !begun) return begun;
  Status outcome = body();
  if (outcome) outcome = exec("COMMIT");
  if (!outcome) {
    // A failed COMMIT may already have ended the transaction; the rollback's
    // own failure then says nothing new.
    if (!sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
  }
  return outcome;
}

// ---- StoreConnection ----

StoreConnection::StoreConnection() : worker_([this] { run_jobs(); }) {}

// The worker starts before there is a database, so that SQLite is opened on it. `db_` is set
// before the caller gets the connection, so no job of theirs can find it null. On failure the
// destructor ends the idle worker.
Result<std::unique_ptr<StoreConnection>> StoreConnection::open(const std::filesystem::path& path) {
  std::unique_ptr<StoreConnection> conn(new StoreConnection());
  auto db = conn->on_worker([&] { return SqliteDb::open(path); });
  if (!db) return db.take_error();
  conn->db_ = std::move(*db);
  return conn;
}

StoreConnection::~StoreConnection() {
  {
    // Set under the mutex: otherwise the worker could find the flag unset, miss the wake-up and
    // then sleep for good, and the join would hang.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
  // Only after the join, since the jobs still queued use the database.
  db_.reset();
}

void StoreConnection::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void StoreConnection::post(std::function<void(SqliteDb&)> job) {
  enqueue([this, job = std::move(job)] {
    // Nobody waits for a posted job, and an exception that left the worker's thread would end the
    // process.
    try {
      job(*db_);
    } catch (...) {
    }
  });
}

void StoreConnection::run_jobs() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tests the queue and not `stopping_`, so that a stop drains it: with three jobs left, the
      // loop runs three more times and then returns.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with the mutex released, so other threads can queue work meanwhile and a job can itself
    // post without deadlock.
    job();
  }
}

}  // namespace brelk
