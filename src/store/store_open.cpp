#include "store/store_open.h"

#include <array>

#include "platform/fs.h"
#include "store/legacy_store.h"
#include "store/store_load.h"
#include "store/store_write.h"

namespace brelk {

namespace {

// Run one after the other, outside a transaction; the first failure stops
// the batch. `parent` is not here: the migrations add it, so it is always
// the seventh column of `sessions`.
constexpr std::string_view kSchema = R"(PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, surface TEXT NOT NULL, state TEXT NOT NULL, run_id TEXT, context_budget INTEGER, context_target INTEGER);
CREATE TABLE IF NOT EXISTS messages(session_id TEXT NOT NULL, id TEXT NOT NULL, command_id TEXT NOT NULL UNIQUE, seq INTEGER NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL, run_id TEXT, PRIMARY KEY(session_id, id), FOREIGN KEY(session_id) REFERENCES sessions(id));
CREATE TABLE IF NOT EXISTS attachments(session_id TEXT NOT NULL, id TEXT NOT NULL, command_id TEXT NOT NULL, filename TEXT NOT NULL, name TEXT NOT NULL, part TEXT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(session_id, id), FOREIGN KEY(session_id) REFERENCES sessions(id));
CREATE TABLE IF NOT EXISTS message_attachments(session_id TEXT NOT NULL, message_id TEXT NOT NULL, attachment_id TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(session_id, message_id, attachment_id), FOREIGN KEY(session_id, message_id) REFERENCES messages(session_id, id), FOREIGN KEY(session_id, attachment_id) REFERENCES attachments(session_id, id));
CREATE TABLE IF NOT EXISTS commands(command_id TEXT PRIMARY KEY, payload TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS surface_tools(session_id TEXT PRIMARY KEY, definitions TEXT NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id));
CREATE TABLE IF NOT EXISTS tool_results(action_id TEXT PRIMARY KEY, payload TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tool_requests(action_id TEXT PRIMARY KEY, payload TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS reviews(session_id TEXT PRIMARY KEY, turns INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS events(session_id TEXT NOT NULL, seq INTEGER NOT NULL, run_id TEXT, kind TEXT NOT NULL, fields TEXT NOT NULL, PRIMARY KEY(session_id, seq), FOREIGN KEY(session_id) REFERENCES sessions(id));
CREATE TABLE IF NOT EXISTS event_sequences(session_id TEXT PRIMARY KEY, seq INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS attachments_command ON attachments(session_id, command_id);
)";

constexpr std::array<std::string_view, 3> kMigrations = {
    "ALTER TABLE sessions ADD COLUMN context_budget INTEGER",
    "ALTER TABLE sessions ADD COLUMN context_target INTEGER",
    "ALTER TABLE sessions ADD COLUMN parent TEXT",
};

Result<std::int64_t> count_sessions(SqliteDb& db) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM sessions");
  if (!stmt) return stmt.take_error();
  auto row = stmt->step();
  if (!row) return row.take_error();
  return stmt->column_integer(0);
}

Status import_legacy_store(SqliteDb& db, const std::filesystem::path& dir) {
  const auto legacy = dir / kLegacyStoreFileName;
  auto bytes = read_file(legacy);
  if (!bytes) return bytes.take_error();
  auto parsed = parse_legacy_store(*bytes);
  if (auto* error = std::get_if<JsonError>(&parsed)) {
    return Error::with_debug_form(ErrorKind::kStorage, error->text(), error->debug_form());
  }
  // The import is strict: a snapshot that breaks the keys is not taken in part.
  if (auto written = rewrite_store(db, std::get<Store>(parsed), RewriteRows::kAll); !written) {
    return written;
  }
  return rename_path(legacy, dir / kImportedLegacyStoreFileName);
}

Result<Store> open_on_worker(SqliteDb& db, const std::filesystem::path& dir) {
  if (auto s = db.set_busy_timeout(5000); !s) return s.take_error();
  {
    // The mode SQLite reports back is not checked: a file system without
    // write-ahead logging keeps its own mode.
    auto wal = db.prepare("PRAGMA journal_mode=WAL");
    if (!wal) return wal.take_error();
    if (auto row = wal->step(); !row) return row.take_error();
  }
  if (auto s = create_store_schema(db); !s) return s.take_error();
  auto count = count_sessions(db);
  if (!count) return count.take_error();
  if (*count == 0 && path_exists(dir / kLegacyStoreFileName)) {
    if (auto s = import_legacy_store(db, dir); !s) return s.take_error();
  }
  return load_store(db);
}

}  // namespace

Status create_store_schema(SqliteDb& db) {
  if (auto s = db.exec(kSchema); !s) return s;
  for (std::string_view migration : kMigrations) {
    auto s = db.exec(migration);
    if (!s && s.error().message().find("duplicate column") == std::string::npos) return s;
  }
  return {};
}

namespace {

// The store holds every conversation of the API. SQLite gives its journal,
// WAL and shared-memory files the database file's bits, so a private
// database file keeps them private too; what an older run left readable is
// narrowed here.
Status keep_store_private(const std::filesystem::path& dir) {
  const auto db = dir / kStoreFileName;
  if (auto made = ensure_private_file(db); !made) return made;
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    auto companion = db;
    companion += suffix;
    keep_private(companion);
  }
  keep_private(dir / kLegacyStoreFileName);
  keep_private(dir / kImportedLegacyStoreFileName);
  return {};
}

}  // namespace

Result<OpenedStore> open_store(const std::filesystem::path& dir) {
  if (auto made = make_private_directories(dir); !made) return made.take_error();
  if (auto kept = keep_store_private(dir); !kept) return kept.take_error();
  auto conn = StoreConnection::open(dir / kStoreFileName);
  if (!conn) return conn.take_error();
  auto store = (*conn)->call([&](SqliteDb& db) { return open_on_worker(db, dir); });
  if (!store) return store.take_error();
  return OpenedStore{std::move(*conn), std::move(*store)};
}

}  // namespace brelk
