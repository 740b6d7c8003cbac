// Reading the store back into memory at start-up, and closing off the runs
// that the previous server process left running.
#ifndef BRELK_STORE_STORE_LOAD_H_
#define BRELK_STORE_STORE_LOAD_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "store/sqlite_db.h"
#include "store/store_records.h"
#include "store/transcript_messages.h"

namespace brelk {

// All ten content tables into a fresh `Store`. An event whose fields text
// does not parse loads with null fields and an attachment link to a message
// that is not loaded is skipped; every other bad row fails the load.
Result<Store> load_store(SqliteDb& db);
Result<Store> load_store(StoreConnection& conn);

// The per-session event counters.
Result<EventSequences> load_event_sequences(SqliteDb& db);
Result<EventSequences> load_event_sequences(StoreConnection& conn);

// A counter that leaves fewer than `headroom` numbers below the largest
// integer the store holds is refused with the session named: its events
// could no longer be numbered, stored and reserved ahead.
Status refuse_exhausted_counters(const EventSequences& sequences, std::uint64_t headroom);

// Every session still "running" or "stopping" becomes "interrupted" without
// a run id: its pending tool requests of that run are cancelled, and a
// `run.finished` {"status":"interrupted"} event with the former run id is
// appended under the next number, unless the stored events already end that
// run: then that end stands and only the state follows it. Its messages that
// `taken` lists for it (those its transcript holds) are `applied`, each with
// a "message.applied" event before that end; its other accepted messages are
// cancelled, each with a "message.cancelled" event after it. A sub-agent
// session with no run id of its own is left alone: its state comes from its
// transcript, not from an API run. Memory only; returns the ids of the
// changed sessions.
std::vector<std::string> recover_interrupted_runs(Store& store, EventSequences& sequences,
                                                  const TakenMessages& taken = {});

// Messages left `accepted` in a session with no run going, which no run
// will ever take (a store written by a server that lost them): those its
// transcript holds (`taken`) become `applied` with "message.applied", the
// rest `cancelled` with "message.cancelled", each event numbered after the
// session's last. Memory only; returns the ids of the changed sessions.
std::vector<std::string> settle_stranded_messages(Store& store, EventSequences& sequences,
                                                  const TakenMessages& taken = {});

// The client-side tool requests of the run that are still pending become
// cancelled, as no run is waiting for them any more. Memory only.
void cancel_pending_tool_requests(std::map<std::string, boost::json::value>& requests,
                                  const std::string& session_id,
                                  const std::optional<std::string>& run_id);

}  // namespace brelk

#endif  // BRELK_STORE_STORE_LOAD_H_
