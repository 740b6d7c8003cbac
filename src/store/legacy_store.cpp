/*
 * Parses the older JSON snapshot into a Store. parse_legacy_store looks at the type of the first
 * value and reads the members by key or by position; both ways use the one table kMembers, which
 * ties a name to its reader. Errors are kept in the JsonReader: the readers return early once it
 * is no longer ok, and the entry point turns that state into the returned error.
 */
#include "store/legacy_store.h"

#include <fmt/format.h>

#include "api/event.h"
#include "base/json_struct.h"
#include "base/quoted_value.h"
#include "store/api_session.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Reads `{key: value, ...}`; a key given twice keeps the later value.
template <class V, class ReadValue>
void read_map(JsonReader& r, std::map<std::string, V>& out, ReadValue read_value) {
  out.clear();
  if (!r.begin_object("a map")) return;
  std::string key;
  while (r.next_member(key)) {
    // A fresh value for every key, so a repeated key replaces the earlier entry instead of merging
    // with it. A value that failed to read is not stored.
    V value{};
    read_value(r, value);
    if (!r.ok()) return;
    out[key] = std::move(value);
  }
}

// A key repeated inside a generic value is accepted as well: `{"b":1,"b":2}` gives 2.
void read_generic(JsonReader& r, json::value& v) { v = r.read_value(JsonDuplicates::kKeepLast); }

void read_generic_list(JsonReader& r, std::vector<json::value>& items) {
  items.clear();
  if (!r.begin_array("a sequence")) return;
  while (r.next_element()) items.push_back(r.read_value(JsonDuplicates::kKeepLast));
}

void read_turns(JsonReader& r, std::int64_t& turns) {
  // Read as unsigned first, so -3 is refused as not being a u64. 9223372036854775807 passes, while
  // 9223372036854775808 fits a u64 but fails the check below, which keeps the cast in range.
  std::uint64_t n = r.read_unsigned(UINT64_MAX, "u64");
  if (!r.ok()) return;
  // The store keeps turn counts as signed 64-bit integers.
  if (n > static_cast<std::uint64_t>(INT64_MAX)) {
    r.fail(fmt::format("invalid value: integer `{}`, expected i64", n));
    return;
  }
  turns = static_cast<std::int64_t>(n);
}

void read_message(JsonReader& r, Message& m) { read_record(r, m, "struct Message"); }
void read_attachment(JsonReader& r, Attachment& a) { read_record(r, a, "struct Attachment"); }

template <class T, class ReadItem>
void read_list(JsonReader& r, std::vector<T>& items, ReadItem read_item) {
  items.clear();
  if (!r.begin_array("a sequence")) return;
  while (r.next_element()) {
    // The item is read in place, so a failed one stays at the end of the list; read_map then drops
    // the whole list.
    read_item(r, items.emplace_back());
    if (!r.ok()) return;
  }
}

}  // namespace

void deserialize_stored_message(JsonReader& r, std::map<std::string, std::vector<Message>>& out) {
  read_map(r, out,
           [](JsonReader& rr, std::vector<Message>& list) { read_list(rr, list, read_message); });
}

void deserialize_stored_attachment(JsonReader& r,
                                   std::map<std::string, std::map<std::string, Attachment>>& out) {
  read_map(r, out, [](JsonReader& rr, std::map<std::string, Attachment>& inner) {
    read_map(rr, inner, read_attachment);
  });
}

namespace {

// One member of the snapshot: a name, whether it is required, and its reader.
struct MemberRule {
  std::string_view name;
  bool required;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*read)(JsonReader&, Store&);
};

// The order is the position of a member in the array form, so entries must not be moved.
// `commands` is required and comes fifth, after the optional `attachments`, so an array needs at
// least five elements.
const MemberRule kMembers[] = {
    {"sessions", true, [](JsonReader& r, Store& s) { deserialize_stored_session(r, s.sessions); }},
    {"events", true, [](JsonReader& r, Store& s) { deserialize_stored_event(r, s.events); }},
    {"messages", true, [](JsonReader& r, Store& s) { deserialize_stored_message(r, s.messages); }},
    {"attachments", false,
     [](JsonReader& r, Store& s) { deserialize_stored_attachment(r, s.attachments); }},
    {"commands", true, [](JsonReader& r, Store& s) { read_map(r, s.commands, read_generic); }},
    {"surface_tools", false,
     [](JsonReader& r, Store& s) { read_map(r, s.surface_tools, read_generic_list); }},
    {"tool_results", false, [](JsonReader& r, Store& s) { read_map(r, s.tool_results, read_generic); }},
    {"tool_requests", false,
     [](JsonReader& r, Store& s) { read_map(r, s.tool_requests, read_generic); }},
    {"reviews", false, [](JsonReader& r, Store& s) { read_map(r, s.reviews, read_turns); }},
};
constexpr std::size_t kMemberCount = std::size(kMembers);

void read_store_by_keys(JsonReader& r, Store& store) {
  r.begin_object("struct Store");
  bool seen[kMemberCount] = {};
  std::string key;
  while (r.next_member(key)) {
    std::size_t i = 0;
    while (i < kMemberCount && kMembers[i].name != key) ++i;
    if (i == kMemberCount) {
      // The value of an unknown member has to be consumed, or the reader would not stand at the
      // next key.
      r.skip_value();
      continue;
    }
    // A repeated member of the store itself is an error, unlike a repeated key inside one of its
    // maps.
    if (seen[i]) return r.fail(fmt::format("duplicate field {}", quoted_value(key, Quote::kBackticks)));
    seen[i] = true;
    kMembers[i].read(r, store);
  }
  // After a read error the remaining members were not reached, so they must not be reported as
  // missing.
  if (!r.ok()) return;
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (kMembers[i].required && !seen[i]) {
      return r.fail(fmt::format("missing field `{}`", kMembers[i].name));
    }
  }
}

void read_store_by_position(JsonReader& r, Store& store) {
  r.begin_array("struct Store");
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (!r.ok()) return;
    if (r.next_element()) {
      kMembers[i].read(r, store);
      continue;
    }
    // next_element() returns false at the end of the array and also on an error; only a proper end
    // goes on to the length check.
    if (!r.ok()) return;
    // The array has ended: defaulted members stay empty, the first
    // required one fails.
    for (std::size_t j = i; j < kMemberCount; ++j) {
      // The reported length is the index of the first required member not given. `[{},{},{}]`
      // stops at 3, where `attachments` is optional, and so reports 4 for `commands`.
      if (kMembers[j].required) {
        return r.fail(
            fmt::format("invalid length {}, expected struct Store with {} elements", j, kMemberCount));
      }
    }
    return;
  }
  // Elements beyond the nine: the reader's trailing-characters rule.
  if (r.ok() && r.next_element()) r.fail("trailing characters");
}

}  // namespace

std::variant<Store, JsonError> parse_legacy_store(std::string_view bytes) {
  JsonReader r(bytes, kLegacyStoreMaxDepth);
  Store store;
  // Input without any value has no type to look at, so it falls through to the error check below.
  if (auto type = r.peek()) {
    if (*type == JsonType::kObject) {
      read_store_by_keys(r, store);
    } else if (*type == JsonType::kArray) {
      read_store_by_position(r, store);
    } else {
      r.fail_invalid_type("struct Store");
    }
  }
  // Comes before the ok() check, because text after a complete store, such as a second `{}`, also
  // makes the snapshot fail.
  r.finish();
  // A store filled up to the point of failure is dropped; the caller gets a complete store or an
  // error.
  if (!r.ok()) return r.error();
  return store;
}

}  // namespace brelk
