/*
 * Converts events between the in-memory form, JSON and server-sent event frames. An event is a
 * fixed envelope of seq, session_id, run_id and type, with its other members flattened beside them
 * rather than nested. Writing puts the envelope first and the rest in key order; read_event sorts
 * members back into the two groups. The frame builders wrap the JSON in the lines an event stream
 * needs.
 */
#include "api/event.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_write.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Sorts pointers, so no value is copied, and makes the text independent of insertion order. Keys
// compare as text, so a10 comes before a2. Fields that are not an object write nothing.
void write_fields_sorted(JsonWriter& w, const json::value& fields) {
  const json::object* obj = fields.if_object();
  if (!obj) return;
  std::vector<const json::key_value_pair*> members;
  members.reserve(obj->size());
  for (const auto& kv : *obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const auto* kv : members) {
    w.key(kv->key());
    w.value(kv->value(), JsonKeyOrder::kSorted);
  }
}

}  // namespace

void write_event(const Event& event, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  w.key("seq");
  w.unsigned_integer(event.seq);
  w.key("session_id");
  w.string(event.session_id);
  w.key("run_id");
  json_write(w, event.run_id);
  w.key("type");
  w.string(event.type);
  write_fields_sorted(w, event.fields);
  w.end_object();
}

json::object event_to_value(const Event& event) {
  json::object obj;
  if (const json::object* fields = event.fields.if_object()) {
    obj.reserve(fields->size() + 4);
    for (const auto& kv : *fields) obj[kv.key()] = kv.value();
  }
  // The envelope is assigned after the fields, so a field with one of these four names is
  // overwritten by it.
  obj["seq"] = event.seq;
  obj["session_id"] = event.session_id;
  obj["run_id"] = event.run_id ? json::value(*event.run_id) : json::value(nullptr);
  obj["type"] = event.type;
  return obj;
}

// Counts keys and string values only; the result is a guess for reserve, not a limit. With 320
// bytes of text it gives 320 + 20 + 256 = 596.
std::size_t session_event_frame_size_hint(const Event& event) {
  std::size_t texts = event.session_id.size() + event.type.size() +
                      (event.run_id ? event.run_id->size() : 0);
  if (const json::object* fields = event.fields.if_object()) {
    for (const auto& kv : *fields) {
      texts += kv.key().size();
      if (const json::string* text = kv.value().if_string()) texts += text->size();
    }
  }
  // Room for a few escapes and the envelope.
  return texts + texts / 16 + 256;
}

void write_session_event_frame(const Event& event, std::string& out) {
  // A decimal seq never holds a forbidden byte.
  out += "id: ";
  out += std::to_string(event.seq);
  out += "\ndata: ";
  write_event(event, out);
  out += "\n\n";
}

std::string session_event_frame(const Event& event) {
  std::string out;
  out.reserve(session_event_frame_size_hint(event));
  write_session_event_frame(event, out);
  return out;
}

std::string global_event_frame(std::string_view json_text) {
  std::string out;
  // The 8 extra bytes are the 6 of the data prefix and the 2 closing line breaks. The text must be
  // a single line, since a line break ends a data field.
  out.reserve(json_text.size() + 8);
  out += "data: ";
  out += json_text;
  out += "\n\n";
  return out;
}

void read_event(JsonReader& r, Event& event) {
  event = Event{};
  if (!r.begin_object("struct Event")) return;
  bool seen_seq = false, seen_session = false, seen_run = false, seen_type = false;
  auto first_time = [&r](bool& seen, std::string_view name) {
    if (seen) {
      r.fail(fmt::format("duplicate field `{}`", name));
      return false;
    }
    seen = true;
    return true;
  };
  // Taken after the reset above, and relies on a fresh Event holding an object in fields;
  // as_object throws on another kind.
  json::object& fields = event.fields.as_object();
  std::string key;
  while (r.next_member(key)) {
    if (key == "seq") {
      if (!first_time(seen_seq, "seq")) return;
      event.seq = r.read_unsigned(UINT64_MAX, "u64");
    } else if (key == "session_id") {
      if (!first_time(seen_session, "session_id")) return;
      event.session_id = r.read_string();
    } else if (key == "run_id") {
      if (!first_time(seen_run, "run_id")) return;
      json_read(r, event.run_id);
    } else if (key == "type") {
      if (!first_time(seen_type, "type")) return;
      event.type = r.read_string();
    } else {
      // Unlike an envelope member, a repeated name is no error here: the later value replaces the
      // earlier one.
      fields[key] = r.read_value(JsonDuplicates::kKeepLast);
    }
  }
  // Only three members are required. A missing run_id is accepted and leaves the value of a fresh
  // Event.
  if (!r.ok()) return;
  if (!seen_seq) return r.fail("missing field `seq`");
  if (!seen_session) return r.fail("missing field `session_id`");
  if (!seen_type) return r.fail("missing field `type`");
}

Result<Event> parse_sse_event(std::string_view data) {
  JsonReader r(data);
  Event event;
  read_event(r, event);
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return event;
}

// Reads an object whose members are lists of events. A repeated key replaces the earlier list, and
// after a failure out still holds the lists finished before it, so callers must check the reader.
void deserialize_stored_event(JsonReader& r, std::map<std::string, std::vector<Event>>& out) {
  out.clear();
  if (!r.begin_object("a map")) return;
  std::string key;
  while (r.next_member(key)) {
    std::vector<Event> events;
    json_read(r, events);
    if (!r.ok()) return;
    out[key] = std::move(events);
  }
}

}  // namespace brelk
