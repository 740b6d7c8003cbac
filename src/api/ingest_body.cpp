/*
 * Writes and reads the ingest body. On the way out, single events become an array and then sorted
 * text. On the way in, one JsonReader walks the text and is shared by the helpers: a helper that
 * fails records the error in it and returns, and the outer function turns that error into the
 * result.
 */
#include "api/ingest_body.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_read.h"
#include "base/json_write.h"

namespace brelk {

namespace {

namespace json = boost::json;

// Marks a member as met. On a second meeting it fails the reader and returns false, and the caller
// must stop.
bool once(JsonReader& r, bool& seen, std::string_view name) {
  if (seen) {
    r.fail(fmt::format("duplicate field `{}`", name));
    return false;
  }
  seen = true;
  return true;
}

void read_ingest_event(JsonReader& r, IngestEvent& event) {
  if (!r.begin_object("struct IngestEvent")) return;
  bool seen_type = false, seen_run = false;
  std::string key;
  while (r.next_member(key)) {
    if (key == "type") {
      if (!once(r, seen_type, "type")) return;
      event.type = r.read_string();
    } else if (key == "run_id") {
      if (!once(r, seen_run, "run_id")) return;
      json_read(r, event.run_id);
    } else {
      event.fields[key] = r.read_value(JsonDuplicates::kKeepLast);
    }
  }
  // Reported only while the reader is still ok, so that an earlier failure is not taken for a
  // missing field.
  if (r.ok() && !seen_type) r.fail("missing field `type`");
}

}  // namespace

json::object ingest_event_json(std::string type, json::value fields) {
  json::object out;
  // Set before the fields are copied, so that a `type` among them overwrites it.
  out["type"] = type;
  if (json::object* members = fields.if_object()) {
    for (auto& [key, value] : *members) out[key] = std::move(value);
  }
  return out;
}

std::string ingest_body_text(json::array events) {
  return to_json_text(json::object{{"events", std::move(events)}}, JsonKeyOrder::kSorted);
}

Result<std::vector<IngestEvent>> read_ingest_body(std::string_view text) {
  JsonReader r(text);
  std::vector<IngestEvent> events;
  bool seen_events = false;
  if (r.begin_object("struct IngestBody")) {
    std::string key;
    while (r.next_member(key)) {
      if (key != "events") {
        r.skip_value();
        continue;
      }
      if (!once(r, seen_events, "events")) break;
      if (!r.begin_array("a sequence")) break;
      while (r.next_element()) {
        // The reference holds only until the next emplace_back, which may move the elements.
        IngestEvent& event = events.emplace_back();
        read_ingest_event(r, event);
      }
    }
    if (r.ok() && !seen_events) r.fail("missing field `events`");
  }
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return events;
}

}  // namespace brelk
