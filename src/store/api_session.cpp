/*
 * Turns session records into JSON and back, and merges a rebuilt record with the one that has a
 * run in progress. One writer emits text directly and the other builds a generic object; both
 * spell out the fields by hand, so a new field has to be added to both and to the reader's field
 * table. Read errors stay in the JsonReader, where the caller has to check for them.
 */
#include "store/api_session.h"

#include <cstdint>
#include <optional>

#include "base/json_struct.h"
#include "base/json_write.h"

namespace brelk {

namespace json = boost::json;

namespace {

// The session's fields for the record reader, over a record the reader fills.
struct StoredSessionFields {
  // A reference, so the record reader fills the caller's session directly.
  Session& s;
  template <class S, class F>
  static void fields(S& r, F&& f) {
    // The order of these calls is also the order of the values when a record comes as an array, so
    // moving a line changes how such input is read.
    f("id", r.s.id, FieldRule::kRequired);
    f("surface", r.s.surface, FieldRule::kRequired);
    f("title", r.s.title, FieldRule::kDefaultByName);
    f("updated_at", r.s.updated_at, FieldRule::kDefaultByName);
    f("parent", r.s.parent, FieldRule::kDefaultByName);
    f("model", r.s.model, FieldRule::kDefaultByName);
    f("state", r.s.state, FieldRule::kRequired);
    f("run_id", r.s.run_id, FieldRule::kDefaultByName);
    f("context_budget", r.s.context_budget, FieldRule::kDefaultByName);
    f("context_target", r.s.context_target, FieldRule::kDefaultByName);
    f("turns", r.s.turns, FieldRule::kDefaultByName);
    f("done", r.s.done, FieldRule::kDefaultByName);
    f("started_at", r.s.started_at, FieldRule::kDefaultByName);
    f("done_at", r.s.done_at, FieldRule::kDefaultByName);
  }
};

template <class T>
void put(json::object& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj[key] = *v;
}

void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void write_optional(JsonWriter& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  if (!v) return;
  w.key(key);
  w.unsigned_integer(*v);
}

}  // namespace

void write_session(const Session& s, std::string& out) {
  JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("surface");
  w.string(s.surface);
  write_optional(w, "title", s.title);
  write_optional(w, "updated_at", s.updated_at);
  write_optional(w, "parent", s.parent);
  write_optional(w, "model", s.model);
  w.key("state");
  json_write(w, s.state);
  // Not write_optional, which would drop the key: an empty run id has to appear as null.
  w.key("run_id");
  json_write(w, s.run_id);
  write_optional(w, "context_budget", s.context_budget);
  write_optional(w, "context_target", s.context_target);
  write_optional(w, "turns", s.turns);
  write_optional(w, "done", s.done);
  write_optional(w, "started_at", s.started_at);
  write_optional(w, "done_at", s.done_at);
  w.end_object();
}

std::string session_json(const Session& session) {
  std::string out;
  write_session(session, out);
  return out;
}

json::object serialize_session(const Session& s) {
  json::object obj;
  obj["id"] = s.id;
  obj["surface"] = s.surface;
  put(obj, "title", s.title);
  put(obj, "updated_at", s.updated_at);
  put(obj, "parent", s.parent);
  put(obj, "model", s.model);
  obj["state"] = session_state_name(s.state);
  // put() would leave out an empty run id, so the null is set by hand.
  obj["run_id"] = s.run_id ? json::value(*s.run_id) : json::value(nullptr);
  put(obj, "context_budget", s.context_budget);
  put(obj, "context_target", s.context_target);
  put(obj, "turns", s.turns);
  put(obj, "done", s.done);
  put(obj, "started_at", s.started_at);
  put(obj, "done_at", s.done_at);
  return obj;
}

void read_stored_session(JsonReader& r, Session& session) {
  // Clears a reused session, so that no earlier value survives a field the input leaves out.
  session = Session{};
  StoredSessionFields ref{session};
  read_record(r, ref, "struct Session");
}

void deserialize_stored_session(JsonReader& r, std::map<std::string, Session>& out) {
  out.clear();
  if (!r.begin_object("a map")) return;
  std::string key;
  while (r.next_member(key)) {
    Session s;
    read_stored_session(r, s);
    // Checked before storing, so a half-read record does not enter the map; those read earlier
    // stay in it.
    if (!r.ok()) return;
    out[key] = std::move(s);
  }
}

bool has_active_api_run(const Session& s) {
  if (!is_run_going(s.state)) return false;
  // Without a parent the state alone decides. A running session with parent "p" and no run id
  // gives false, and true once it has run id "r".
  return !s.parent || s.run_id;
}

Session keep_active_run(const Session& current, Session refreshed) {
  if (has_active_api_run(current)) {
    // State and run id are taken together, so the state stays with the run it belongs to. The
    // other fields, such as the title, come from `refreshed`.
    refreshed.state = current.state;
    refreshed.run_id = current.run_id;
  }
  return refreshed;
}

}  // namespace brelk
