// Store records as the store tests build and read them by hand.
#ifndef BRELK_TESTS_SUPPORT_STORE_STORE_RECORDS_TEXT_H_
#define BRELK_TESTS_SUPPORT_STORE_STORE_RECORDS_TEXT_H_

#include <string>
#include <string_view>

#include "base/json_read.h"
#include "store/api_session.h"
#include "store/store_records.h"

namespace brelk::testing {

// A session read from a whole text by the terminal client's reader.
inline Result<Session> deserialize_session(std::string_view text) {
  JsonReader r(text);
  Session session;
  read_session(r, session);
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return session;
}

// Drops the session from every map keyed by session id, as its deletion
// drops its rows; commands, tool requests and tool results stay.
inline void remove_session(Store& store, const std::string& session_id) {
  store.sessions.erase(session_id);
  store.events.erase(session_id);
  store.messages.erase(session_id);
  store.attachments.erase(session_id);
  store.surface_tools.erase(session_id);
  store.reviews.erase(session_id);
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_STORE_STORE_RECORDS_TEXT_H_
