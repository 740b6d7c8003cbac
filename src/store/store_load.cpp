/*
 * Turns the rows of the database into a `Store` in memory, then settles what a stopped server left
 * open in it. The loaders run in a fixed order over one shared `Store`, and the first error ends
 * the load. The recovery functions work on the loaded `Store` and the separately loaded event
 * counters, and write nothing to the database. They append events numbered through `EventNumbers`,
 * which moves the session's counter along with each number, and return the ids of the sessions
 * they changed so the caller knows which ones differ from the stored rows.
 */
#include "store/store_load.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "api/event_types.h"
#include "base/json_read.h"
#include "log/attach.h"
#include "store/api_session.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Runs `sql` and hands each row to `read_row`, stopping at the first error.
template <class ReadRow>
Status for_each_row(SqliteDb& db, std::string_view sql, ReadRow read_row) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.take_error();
  while (true) {
    // A step has three outcomes: an error, false when the rows are used up, and true with a row to
    // read.
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) return {};
    if (auto s = read_row(*stmt); !s) return s;
  }
}

// A column that must hold JSON text of one value.
Result<json::value> json_column(const Statement& row, int index) {
  // The text must be one JSON value and nothing more: `1 2` is refused. Of repeated keys in an
  // object the last one counts.
  auto text = row.column_text(index);
  if (!text) return text.take_error();
  auto value = parse_json(*text, JsonDuplicates::kKeepLast);
  // The parser's error is wrapped again so that bad JSON reaches the caller as a storage error,
  // like any other bad row.
  if (!value) return Error::storage(value.error().message());
  return value;
}

// Declares `var` as the result of `expr` and leaves the enclosing lambda on an error, so the lines
// after it may use `*var` unchecked. It expands to two statements and therefore cannot be the body
// of an `if` without braces.
#define TRY_COLUMN(var, expr) \
  auto var = (expr);          \
  if (!var) return var.take_error();

Status load_sessions(SqliteDb& db, Store& store) {
  return for_each_row(
      db,
      "SELECT id,surface,state,run_id,context_budget,context_target,parent FROM sessions ORDER BY id",
      [&](const Statement& row) -> Status {
        TRY_COLUMN(id, row.column_text(0));
        TRY_COLUMN(surface, row.column_text(1));
        TRY_COLUMN(state, row.column_text(2));
        TRY_COLUMN(run_id, row.column_optional_text(3));
        // NULL loads as no value, while a negative number such as -1 is out of range and fails the
        // load.
        TRY_COLUMN(budget, row.column_optional_unsigned(4));
        TRY_COLUMN(target, row.column_optional_unsigned(5));
        TRY_COLUMN(parent, row.column_optional_text(6));
        // A state name this build does not know fails the whole load rather than being replaced by
        // a default.
        auto named = session_state_named(*state);
        if (!named) return Error::storage("unknown session state `" + *state + "`");
        Session s;
        // Copied, not moved, because `*id` is still needed as the map key below.
        s.id = *id;
        s.surface = std::move(*surface);
        s.state = *named;
        s.run_id = std::move(*run_id);
        s.context_budget = *budget;
        s.context_target = *target;
        s.parent = std::move(*parent);
        store.sessions[*id] = std::move(s);
        return {};
      });
}

// The `seq` column orders the rows but is not kept: from here on a message's place in the
// session's vector is its order.
Status load_messages(SqliteDb& db, Store& store) {
  return for_each_row(
      db, "SELECT session_id,id,command_id,text,state,run_id FROM messages ORDER BY session_id,seq",
      [&](const Statement& row) -> Status {
        TRY_COLUMN(session_id, row.column_text(0));
        TRY_COLUMN(id, row.column_text(1));
        TRY_COLUMN(command_id, row.column_text(2));
        TRY_COLUMN(text, row.column_text(3));
        TRY_COLUMN(state, row.column_text(4));
        TRY_COLUMN(run_id, row.column_optional_text(5));
        auto named = message_state_named(*state);
        if (!named) return Error::storage("unknown message state `" + *state + "`");
        Message m;
        m.id = std::move(*id);
        m.command_id = std::move(*command_id);
        m.text = std::move(*text);
        m.state = *named;
        m.run_id = std::move(*run_id);
        store.messages[*session_id].push_back(std::move(m));
        return {};
      });
}

// Needs the messages loaded first, as it hangs each attachment id on a message already in `store`.
// The order by `seq` makes the ids arrive in link order: links b with 0 and a with 1 give {b, a}.
Status load_message_attachments(SqliteDb& db, Store& store) {
  return for_each_row(db,
                      "SELECT session_id,message_id,attachment_id FROM message_attachments "
                      "ORDER BY session_id,message_id,seq",
                      [&](const Statement& row) -> Status {
                        TRY_COLUMN(session_id, row.column_text(0));
                        TRY_COLUMN(message_id, row.column_text(1));
                        TRY_COLUMN(attachment_id, row.column_text(2));
                        // A link to a message that is not loaded is dropped.
                        auto list = store.messages.find(*session_id);
                        if (list == store.messages.end()) return {};
                        for (Message& m : list->second) {
                          if (m.id == *message_id) {
                            m.attachment_ids.push_back(std::move(*attachment_id));
                            break;
                          }
                        }
                        return {};
                      });
}

Status load_attachments(SqliteDb& db, Store& store) {
  return for_each_row(
      db,
      "SELECT session_id,id,command_id,filename,name,part,sha256 FROM attachments "
      "ORDER BY session_id,id",
      [&](const Statement& row) -> Status {
        TRY_COLUMN(session_id, row.column_text(0));
        TRY_COLUMN(id, row.column_text(1));
        TRY_COLUMN(command_id, row.column_text(2));
        TRY_COLUMN(filename, row.column_text(3));
        TRY_COLUMN(name, row.column_text(4));
        TRY_COLUMN(part_text, row.column_text(5));
        TRY_COLUMN(sha256, row.column_text(6));
        // The part is kept as JSON text in one column. The 5 in the error text is that column's
        // place in the SELECT, counted from 0, and has to change with it.
        auto part = deserialize_part(*part_text);
        if (!part) {
          return Error::storage(
              fmt::format("Conversion error from type Text at index: 5, {}", part.error().message()));
        }
        Attachment a;
        a.attachment_id = *id;
        a.command_id = std::move(*command_id);
        a.filename = std::move(*filename);
        a.name = std::move(*name);
        a.part = std::move(*part);
        a.sha256 = std::move(*sha256);
        store.attachments[*session_id][*id] = std::move(a);
        return {};
      });
}

Status load_events(SqliteDb& db, Store& store) {
  return for_each_row(db, "SELECT session_id,seq,run_id,kind,fields FROM events ORDER BY session_id,seq",
                      [&](const Statement& row) -> Status {
                        TRY_COLUMN(session_id, row.column_text(0));
                        TRY_COLUMN(seq, row.column_integer(1));
                        TRY_COLUMN(run_id, row.column_optional_text(2));
                        TRY_COLUMN(kind, row.column_text(3));
                        TRY_COLUMN(fields_text, row.column_text(4));
                        Event e;
                        // The column is a signed 64-bit integer while `Event` counts unsigned,
                        // hence the casts here and in `EventNumbers`.
                        e.seq = static_cast<std::uint64_t>(*seq);
                        e.session_id = *session_id;
                        e.run_id = std::move(*run_id);
                        e.type = std::move(*kind);
                        // Fields that do not parse cost the event its fields, not the store.
                        auto fields = parse_json(*fields_text, JsonDuplicates::kKeepLast);
                        e.fields = fields ? std::move(*fields) : json::value(nullptr);
                        store.events[*session_id].push_back(std::move(e));
                        return {};
                      });
}

Status load_surface_tools(SqliteDb& db, Store& store) {
  return for_each_row(db, "SELECT session_id,definitions FROM surface_tools",
                      [&](const Statement& row) -> Status {
                        TRY_COLUMN(session_id, row.column_text(0));
                        TRY_COLUMN(text, row.column_text(1));
                        // The reader is asked for its error once, after `finish`, so a value that
                        // is no array, a bad element and a bad end are all reported in one place.
                        // An object, for one, gives `invalid type: map, expected a sequence`.
                        JsonReader r(*text);
                        std::vector<json::value> definitions;
                        if (r.begin_array("a sequence")) {
                          while (r.next_element()) {
                            definitions.push_back(r.read_value(JsonDuplicates::kKeepLast));
                          }
                        }
                        r.finish();
                        if (!r.ok()) return Error::storage(r.error().text());
                        store.surface_tools[*session_id] = std::move(definitions);
                        return {};
                      });
}

// Shared by three tables with the same shape: `sql` must select the key as column 0 and the JSON
// payload as column 1.
Status load_payloads(SqliteDb& db, std::string_view sql, std::map<std::string, json::value>& out) {
  return for_each_row(db, sql, [&](const Statement& row) -> Status {
    TRY_COLUMN(key, row.column_text(0));
    TRY_COLUMN(payload, json_column(row, 1));
    out[*key] = std::move(*payload);
    return {};
  });
}

Status load_reviews(SqliteDb& db, Store& store) {
  return for_each_row(db, "SELECT session_id,turns FROM reviews", [&](const Statement& row) -> Status {
    TRY_COLUMN(session_id, row.column_text(0));
    TRY_COLUMN(turns, row.column_integer(1));
    store.reviews[*session_id] = *turns;
    return {};
  });
}

#undef TRY_COLUMN

}  // namespace

Result<Store> load_store(SqliteDb& db) {
  Store store;
  // The `+` turns each lambda into a plain function pointer. Lambdas have distinct types, and
  // without it the braced list would have no common element type to loop over. Message links must
  // stay after messages.
  for (auto step :
       {+[](SqliteDb&d, Store&s) { return load_sessions(d, s); },
        +[](SqliteDb&d, Store&s) { return load_messages(d, s); },
        +[](SqliteDb&d, Store&s) { return load_message_attachments(d, s); },
        +[](SqliteDb&d, Store&s) { return load_attachments(d, s); },
        +[](SqliteDb&d, Store&s) { return load_events(d, s); },
        +[](SqliteDb&d, Store&s) { return load_surface_tools(d, s); },
        +[](SqliteDb&d, Store&s) {
          return load_payloads(d, "SELECT action_id,payload FROM tool_requests", s.tool_requests);
        },
        +[](SqliteDb&d, Store&s) {
          return load_payloads(d, "SELECT action_id,payload FROM tool_results", s.tool_results);
        },
        +[](SqliteDb&d, Store&s) {
          return load_payloads(d, "SELECT command_id,payload FROM commands", s.commands);
        },
        +[](SqliteDb&d, Store&s) { return load_reviews(d, s); }}) {
    // A failed step discards the partly filled store, so the caller gets a complete one or an
    // error.
    if (auto s = step(db, store); !s) return s.take_error();
  }
  return store;
}

Result<Store> load_store(StoreConnection& conn) {
  return conn.call([](SqliteDb& db) { return load_store(db); });
}

// Counters come from a table of their own and are not matched against the sessions, so one may
// name a session that `load_store` did not return.
Result<EventSequences> load_event_sequences(SqliteDb& db) {
  EventSequences sequences;
  auto s = for_each_row(db, "SELECT session_id,seq FROM event_sequences",
                        [&](const Statement& row) -> Status {
                          auto id = row.column_text(0);
                          if (!id) return id.take_error();
                          auto seq = row.column_integer(1);
                          if (!seq) return seq.take_error();
                          sequences[*id] = *seq;
                          return {};
                        });
  if (!s) return s.take_error();
  return sequences;
}

Result<EventSequences> load_event_sequences(StoreConnection& conn) {
  return conn.call([](SqliteDb& db) { return load_event_sequences(db); });
}

void cancel_pending_tool_requests(std::map<std::string, json::value>& requests,
                                  const std::string& session_id,
                                  const std::optional<std::string>& run_id) {
  // Action ids read session/run/rest. For session S and run R the prefix `S/R/` takes in `S/R/a`
  // but neither `S/X/c` nor the bare `S/R`. Without a run id the middle is empty, as in `S//`.
  const std::string prefix = session_id + "/" + run_id.value_or("") + "/";
  for (auto& [action_id, payload] : requests) {
    if (action_id.compare(0, prefix.size(), prefix) != 0) continue;
    json::object* obj = payload.if_object();
    if (!obj) continue;
    auto status = obj->find("status");
    // A request with any other status, such as `expired`, already has its outcome and keeps it, as
    // does one whose status is missing or not a string.
    if (status == obj->end() || !status->value().is_string() ||
        status->value().get_string() != "pending") {
      continue;
    }
    // Changed in place, so the payload's other fields survive.
    status->value() = "cancelled";
  }
}

Status refuse_exhausted_counters(const EventSequences& sequences, std::uint64_t headroom) {
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (const auto& [id, counter] : sequences) {
    // The sign is tested first, so the cast sees no negative number. The headroom is taken from
    // the limit instead of being added to the counter, which could overflow; it must not exceed
    // the limit itself. With a headroom of 256, a counter of limit - 256 passes and limit - 255 is
    // refused.
    if (counter < 0 || static_cast<std::uint64_t>(counter) <= kLargest - headroom) continue;
    return Error::storage(fmt::format(
        "счётчик событий сессии {} ({}) дошёл до предела хранилища ({}): новым событиям не хватит "
        "номеров; исправьте значение seq этой сессии в таблице event_sequences",
        id, counter, kLargest));
  }
  return {};
}

namespace {

// Numbers a session's events from its counter, or from its largest stored
// number when it has no counter.
class EventNumbers {
 public:
  // A stored counter wins over the events' own numbers. Without one the whole list is scanned for
  // its maximum, so its order does not matter: numbers 5 and 3 make the next one 6. With no events
  // either, numbering starts at 1.
  EventNumbers(EventSequences& sequences, const std::string& id, const std::vector<Event>& events)
      : sequences_(sequences), id_(id) {
    if (auto counter = sequences.find(id); counter != sequences.end()) {
      last_ = static_cast<std::uint64_t>(counter->second);
    } else {
      for (const Event& e : events) last_ = std::max(last_, e.seq);
    }
  }
  // Writes the counter back with each number handed out, so the map agrees with the last event at
  // any moment, and a session without a counter gets one on first use.
  std::uint64_t next() {
    sequences_[id_] = static_cast<std::int64_t>(++last_);
    return last_;
  }

 private:
  EventSequences& sequences_;
  // Held by reference, so the id must outlive this object; the callers pass a map key or an
  // element of a vector they do not change meanwhile.
  const std::string& id_;
  std::uint64_t last_ = 0;
};

Event session_event(const std::string& id, std::uint64_t seq, const std::optional<std::string>& run_id,
                    std::string_view type, json::object fields) {
  Event e;
  e.seq = seq;
  e.session_id = id;
  e.run_id = run_id;
  e.type = type;
  e.fields = std::move(fields);
  return e;
}

json::object message_event_fields(const Message& m) {
  return json::object{{"message_id", m.id}, {"text", m.text}};
}

// The messages the transcript holds were taken by a run: `applied` (also
// one a stop had cancelled just as the run took it), each announced before
// the run's end. The rest still waiting are cancelled and announced after
// it, as a run's own close does.
std::vector<Message*> settle_taken_messages(Store& store, const std::string& id,
                                            const std::set<std::string>& taken, EventNumbers& numbers,
                                            std::vector<Event>& events) {
  // Points into the session's message vector, so no message may be added to or removed from it
  // until `cancel_waiting_messages` is done with the result.
  std::vector<Message*> waiting;
  auto list = store.messages.find(id);
  if (list == store.messages.end()) return waiting;
  for (Message& m : list->second) {
    const bool was_taken = taken.contains(m.id);
    // A message already `applied` is skipped, so it is not announced twice.
    if (was_taken && m.state != MessageState::kApplied) {
      m.state = message_state_after(m.state, MessageStep::kTakenByRun);
      events.push_back(session_event(id, numbers.next(), m.run_id, event_type::kMessageApplied,
                                     message_event_fields(m)));
    } else if (!was_taken && m.state == MessageState::kAccepted) {
      waiting.push_back(&m);
    }
  }
  return waiting;
}

void cancel_waiting_messages(const std::string& id, const std::vector<Message*>& waiting,
                             EventNumbers& numbers, std::vector<Event>& events) {
  // Goes by the list collected earlier, so the events follow the order of the messages in the
  // session.
  for (Message* m : waiting) {
    m->state = message_state_after(m->state, MessageStep::kCancelled);
    events.push_back(session_event(id, numbers.next(), m->run_id, event_type::kMessageCancelled,
                                   message_event_fields(*m)));
  }
}

// The end the stored events already give the run, if any.
const Event* stored_end_of(const std::vector<Event>& events, const std::optional<std::string>& run_id) {
  // Searched from the back, so the latest end wins. Two absent run ids compare equal, which lets a
  // run without an id find its end too. The pointer goes into `events` and may dangle after the
  // next append.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->type == event_type::kRunFinished && it->run_id == run_id) return &*it;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> settle_stranded_messages(Store& store, EventSequences& sequences,
                                                  const TakenMessages& taken) {
  static const std::set<std::string> kNone;
  std::vector<std::string> changed;
  for (auto& [id, list] : store.messages) {
    // Messages whose session is not in the store count as having no run and are settled too.
    // Sessions with an active run are left to `recover_interrupted_runs`.
    auto session = store.sessions.find(id);
    if (session != store.sessions.end() && has_active_api_run(session->second)) continue;
    const bool stranded = std::any_of(
        list.begin(), list.end(), [](const Message& m) { return m.state == MessageState::kAccepted; });
    // Decided before `store.events[id]` below, which would otherwise create an empty event list
    // for an untouched session.
    if (!stranded) continue;
    std::vector<Event>& events = store.events[id];
    EventNumbers numbers(sequences, id, events);
    // A session absent from `taken` gets the empty set: its transcript is known to hold none of
    // its messages, so all that wait are cancelled.
    auto in_transcript = taken.find(id);
    std::vector<Message*> waiting = settle_taken_messages(
        store, id, in_transcript == taken.end() ? kNone : in_transcript->second, numbers, events);
    cancel_waiting_messages(id, waiting, numbers, events);
    changed.push_back(id);
  }
  return changed;
}

std::vector<std::string> recover_interrupted_runs(Store& store, EventSequences& sequences,
                                                  const TakenMessages& taken) {
  static const std::set<std::string> kNone;
  std::vector<std::string> changed;
  // The ids are collected first because the loop below changes the very state and run id that
  // `has_active_api_run` judges by.
  for (auto& [id, session] : store.sessions) {
    if (has_active_api_run(session)) changed.push_back(id);
  }
  for (const std::string& id : changed) {
    Session& session = store.sessions[id];
    // A copy, since the session's run id is cleared two steps on while the search for a stored end
    // and the new end event still need it.
    const std::optional<std::string> run_id = session.run_id;
    cancel_pending_tool_requests(store.tool_requests, id, run_id);
    session.run_id.reset();
    std::vector<Event>& events = store.events[id];
    EventNumbers numbers(sequences, id, events);
    auto in_transcript = taken.find(id);
    // The order of the steps sets the event numbers. From a counter of 7, with two messages taken
    // and one waiting, the applied events get 8 and 9, the run's end 10 and the cancellation 11.
    std::vector<Message*> waiting = settle_taken_messages(
        store, id, in_transcript == taken.end() ? kNone : in_transcript->second, numbers, events);
    // `end` points into `events`, so it has to be read before `cancel_waiting_messages` appends
    // and may move the vector's storage.
    if (const Event* end = stored_end_of(events, run_id)) {
      // The fields may be null, as `load_events` leaves them when their text does not parse.
      const json::value* status = end->fields.is_object()
                                      ? end->fields.get_object().if_contains("status")
                                      : nullptr;
      // A stored end without a readable status counts as an ordinary end, like one with the status
      // `error`.
      const bool interrupted = status && status->is_string() && status->get_string() == "interrupted";
      session.state = session_state_after(session.state, interrupted ? SessionStep::kRunInterrupted
                                                                     : SessionStep::kRunEnded);
    } else {
      session.state = session_state_after(session.state, SessionStep::kRunInterrupted);
      events.push_back(session_event(id, numbers.next(), run_id, event_type::kRunFinished,
                                     json::object{{"status", "interrupted"}}));
    }
    // Comes last in both branches, so a cancellation is numbered after the run's end whether that
    // was stored or just added.
    cancel_waiting_messages(id, waiting, numbers, events);
  }
  return changed;
}

}  // namespace brelk
