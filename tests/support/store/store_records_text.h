// Store records as the store tests change them by hand.
#ifndef BRELK_TESTS_SUPPORT_STORE_STORE_RECORDS_TEXT_H_
#define BRELK_TESTS_SUPPORT_STORE_STORE_RECORDS_TEXT_H_

#include <string>

#include "store/store_records.h"

namespace brelk::testing {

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
