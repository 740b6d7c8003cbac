// The cheap check of the store at start-up: SQLite's own quick check,
// bounded in what it reports, and each API session's last exchange in its
// transcript against the store. A store that lost the end of its
// write-ahead log still opens, with the sessions' last messages and events
// gone; their transcripts still hold the messages, which are put back so a
// command the client retries is known and not recorded twice.
#ifndef BRELK_STORE_STORE_CHECK_H_
#define BRELK_STORE_STORE_CHECK_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite_db.h"
#include "store/store_records.h"

namespace brelk {

// The problems "PRAGMA quick_check" finds, one line each, at most
// `max_problems` of them: none when the database is sound. The bound is on
// what it reports; it reads every page.
Result<std::vector<std::string>> check_store_integrity(SqliteDb& db, std::size_t max_problems);
Result<std::vector<std::string>> check_store_integrity(StoreConnection& conn, std::size_t max_problems);

// The API sessions (a surface other than "local", or messages in the store)
// whose transcript ends with an exchange the store does not hold: its last
// API message is not among the session's messages, or a run ended after it
// while the store holds no "run.finished" of that message's run. In id
// order. Reads only the end of each transcript.
std::vector<std::string> sessions_behind_transcripts(const Store& store,
                                                     const std::filesystem::path& sessions_dir);

// Puts back the messages the transcripts of `sessions` hold and the store
// lost, at the end of each session's list, `applied` without a run id, each
// with its command's record; a command id the store has spent otherwise is
// left alone. Returns how many came back.
std::size_t restore_messages_from_transcripts(Store& store, const std::vector<std::string>& sessions,
                                              const std::filesystem::path& sessions_dir);

}  // namespace brelk

#endif  // BRELK_STORE_STORE_CHECK_H_
