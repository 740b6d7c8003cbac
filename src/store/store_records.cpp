#include "store/store_records.h"

namespace brelk {

void remove_session(Store& store, const std::string& session_id) {
  store.sessions.erase(session_id);
  store.events.erase(session_id);
  store.messages.erase(session_id);
  store.attachments.erase(session_id);
  store.surface_tools.erase(session_id);
  store.reviews.erase(session_id);
}

}  // namespace brelk
