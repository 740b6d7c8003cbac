// The JSON forms of the API's `Session` record (log/session_record.h) and
// the older JSON store's reader of it.
#ifndef BRELK_STORE_API_SESSION_H_
#define BRELK_STORE_API_SESSION_H_

#include <map>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "log/session_record.h"

namespace brelk {

// The record written directly, keys in declaration order; fields without a
// value are left out except `run_id`, which is written as null.
void write_session(const Session& session, std::string& out);
std::string session_json(const Session& session);

// The record as a generic object with the same members; written out, its
// keys come in ascending byte order.
boost::json::object serialize_session(const Session& session);

// The older store's reader of one record: all fourteen fields; optional ones
// absent or null mean none. Also takes the record as an array of its field
// values in declaration order.
void read_stored_session(JsonReader& r, Session& session);
// The `sessions` member of the older store: session id to record; a key
// given twice keeps the later record. The key is not compared with `id`.
void deserialize_stored_session(JsonReader& r, std::map<std::string, Session>& out);

// A run of this server is active: "running" or "stopping". A sub-agent's
// "running" without a run id is the session index's view of a live child,
// not a run of the API.
bool has_active_api_run(const Session& session);

// `refreshed`, rebuilt from the transcript, with the state and run id of
// `current` while that has an active run: the transcript knows nothing of
// the run, and taking its state would end the run's record early.
Session keep_active_run(const Session& current, Session refreshed);

}  // namespace brelk

#endif  // BRELK_STORE_API_SESSION_H_
