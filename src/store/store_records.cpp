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

std::size_t cancel_accepted_messages(Store& store, const std::string& session_id, const std::string& run_id) {
  std::size_t changed = 0;
  for (Message& m : store.messages[session_id]) {
    if (m.run_id == run_id && m.state == "accepted") {
      m.state = "cancelled";
      ++changed;
    }
  }
  return changed;
}

}  // namespace brelk
