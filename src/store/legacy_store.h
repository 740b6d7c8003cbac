// The reader of `store.json`, the JSON snapshot the API server kept before
// its SQLite store. Read once, for the import at start-up.
#ifndef BRELK_STORE_LEGACY_STORE_H_
#define BRELK_STORE_LEGACY_STORE_H_

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "store/store_records.h"

namespace brelk {

// Nesting the snapshot may hold, the top level included.
inline constexpr std::size_t kLegacyStoreMaxDepth = 127;

// The whole snapshot: an object of the nine maps or an array of them by
// position. On failure, the reader's error with its line and column.
std::variant<Store, JsonError> parse_legacy_store(std::string_view bytes);

// The `messages` member: session id to an array of messages.
void deserialize_stored_message(JsonReader& r, std::map<std::string, std::vector<Message>>& out);
// The `attachments` member: session id to attachment id to attachment.
void deserialize_stored_attachment(JsonReader& r,
                                   std::map<std::string, std::map<std::string, Attachment>>& out);

}  // namespace brelk

#endif  // BRELK_STORE_LEGACY_STORE_H_
