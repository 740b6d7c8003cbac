// The session events a running server's store holds, read from outside it
// the way a client that reads the file would see them.
#ifndef BRELK_TESTS_SUPPORT_STORE_STORED_EVENTS_H_
#define BRELK_TESTS_SUPPORT_STORE_STORED_EVENTS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "store/sqlite_db.h"

namespace brelk::testing {

struct StoredEvent {
  std::string type;
  std::optional<std::string> run_id;
  boost::json::object fields;
};

// The events of `session` in `store` in the order of their numbers; none
// while the store cannot be opened (not yet made, or held by a write).
inline std::vector<StoredEvent> read_stored_events(const std::filesystem::path& store,
                                                   const std::string& session) {
  std::vector<StoredEvent> out;
  auto db = SqliteDb::open(store);
  if (!db) return out;
  (void)(*db)->set_busy_timeout(5000);
  auto stmt = (*db)->prepare("SELECT kind, run_id, fields FROM events WHERE session_id=?1 ORDER BY seq");
  if (!stmt || !stmt->bind_text(1, session)) return out;
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back({stmt->column_text(0).value(), stmt->column_optional_text(1).value(),
                   boost::json::parse(stmt->column_text(2).value()).as_object()});
  }
  return out;
}

}  // namespace brelk::testing

#endif  // BRELK_TESTS_SUPPORT_STORE_STORED_EVENTS_H_
