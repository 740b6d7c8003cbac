// Opening the API server's SQLite store: `store.sqlite3` in the store
// directory, its schema and column migrations, the one-time import of the
// older `store.json`, and the load of everything into memory.
#ifndef BRELK_STORE_STORE_OPEN_H_
#define BRELK_STORE_STORE_OPEN_H_

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "store/sqlite_db.h"
#include "store/store_records.h"

namespace brelk {

inline constexpr std::string_view kStoreFileName = "store.sqlite3";
inline constexpr std::string_view kLegacyStoreFileName = "store.json";
inline constexpr std::string_view kImportedLegacyStoreFileName = "store.json.imported";

struct OpenedStore {
  std::unique_ptr<StoreConnection> connection;
  Store store;  // as loaded from the database
};

// Creates `dir` when needed, opens or creates the database with WAL, foreign
// keys and a 5000 ms busy timeout, brings the schema up to date, imports
// `store.json` while the database has no sessions (then renames it
// `store.json.imported`) and loads the store. Errors are passed on unchanged.
Result<OpenedStore> open_store(const std::filesystem::path& dir);

// The schema batch and the three column migrations, on an open database.
Status create_store_schema(SqliteDb& db);

}  // namespace brelk

#endif  // BRELK_STORE_STORE_OPEN_H_
