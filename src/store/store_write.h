// Writing the in-memory store through to SQLite: single keyed records, the
// session row, a session's messages as a whole, the single-table writers of
// the handlers, and the full rewrite. Each runs on the store's thread as one
// statement or one transaction; none changes the in-memory `Store`.
#ifndef BRELK_STORE_STORE_WRITE_H_
#define BRELK_STORE_STORE_WRITE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "store/sqlite_db.h"
#include "store/store_records.h"

namespace brelk {

// INSERT OR REPLACE of one keyed JSON record: the last write wins.
Status store_command(StoreConnection& conn, std::string_view command_id,
                     const boost::json::value& payload);
Status store_tool_request(StoreConnection& conn, std::string_view action_id,
                          const boost::json::value& payload);
Status store_tool_result(StoreConnection& conn, std::string_view action_id,
                         const boost::json::value& payload);
Status store_surface_tools(StoreConnection& conn, std::string_view session_id,
                           const std::vector<boost::json::value>& definitions);
Status store_attachment(StoreConnection& conn, std::string_view session_id,
                        const Attachment& attachment);
Status store_review(StoreConnection& conn, std::string_view session_id, std::int64_t turns);

// The session's row, inserted or updated in place (never deleted and
// inserted again, which its messages and events would forbid).
Status upsert_session_row(StoreConnection& conn, const Session& session);

// One transaction: the session's row (when given), then its messages and
// their attachment links replaced by `messages`, numbered from 0. All or
// nothing: on failure the previous rows remain.
Status save_session_messages(StoreConnection& conn, std::string_view session_id, const Session* row,
                             const std::vector<Message>& messages);
// The same with the session's row and messages as `store` holds them.
Status save_session_messages(StoreConnection& conn, std::string_view session_id, const Store& store);

// A session's stored counter is the highest number its events may have
// been given: every write below raises it and none lowers it.

// One event and the session's counter, raised to the event's number or to
// `counter` when that is higher, in one transaction; with `row`, the
// session's row goes in the same transaction.
Status store_event(StoreConnection& conn, const Event& event, std::uint64_t counter = 0,
                   const Session* row = nullptr);

// Closing events of runs whose first write failed, with the session's row
// as it is now, in one transaction. The counter is left alone: it was
// raised when the events were numbered.
Status save_run_closes(StoreConnection& conn, const std::vector<Event>& closes, const Session& row);

// The session's counter alone raised to `counter` (numbers reserved for
// events that are not stored).
Status reserve_event_sequence(StoreConnection& conn, std::string_view session_id, std::uint64_t counter);
// The same for a counter the store has already: a raise written ahead of
// need, off the events' way, may land after the session was deleted, and
// must not bring its counter back.
Status reserve_event_sequence_ahead(StoreConnection& conn, std::string_view session_id,
                                    std::uint64_t counter);

// Every counter raised to its value, in one transaction.
Status save_event_sequences(StoreConnection& conn, const EventSequences& sequences);

// What closing a session's run left going changed, for each of `ids`: its
// row, its messages and their links, its events from `first_new[id]` of its
// list on, and its tool requests, as `store` holds them; in one
// transaction. The rest of the store is not touched: while serving it was
// written through.
Status save_recovered_sessions(StoreConnection& conn, const Store& store,
                               const std::vector<std::string>& ids,
                               const std::map<std::string, std::size_t>& first_new);

// Removes every row of the session but its commands, tool requests and
// results, children first, in one transaction.
Status delete_session_rows(StoreConnection& conn, std::string_view session_id);

enum class RewriteRows {
  kAll,            // every record is written; one that breaks a key fails the rewrite
  kKnownSessions,  // rows of sessions that are no longer in `sessions` are left out
};

// Replaces the content of every table but `event_sequences` with `store`,
// in one transaction; on failure the previous content remains. The import
// of the older store writes `kAll`; the rewrites at start-up and shutdown
// write `kKnownSessions`, so an event emitted while its session was being
// deleted cannot cost the rest of the store.
Status rewrite_store(SqliteDb& db, const Store& store, RewriteRows rows = RewriteRows::kAll);
Status rewrite_store(StoreConnection& conn, const Store& store, RewriteRows rows = RewriteRows::kAll);

}  // namespace brelk

#endif  // BRELK_STORE_STORE_WRITE_H_
