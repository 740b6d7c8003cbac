/*
 * Writes the in-memory records of the API server to their SQLite tables. The public functions pass
 * a callback to `StoreConnection::call`; inside it, shared bind helpers fill prepared statements,
 * and writes that must stand or fall together run in one `transaction`. Rows that others refer to
 * go in before those rows and are deleted after them, because foreign keys are enforced on a
 * connection from `open_store`. A message's place in its list becomes its `seq`, while the event
 * counters in `event_sequences` are only ever raised or deleted with their session.
 */
#include "store/store_write.h"

#include <algorithm>
#include <set>

#include "base/json_write.h"
#include "log/attach.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Leaves the enclosing function or lambda with the failed status. Inside a transaction body that
// means the lambda, so the transaction receives the error and can roll back. The do-while form
// makes it a single statement, which `if (row) TRY(...)` relies on.
#define TRY(expr)                                        \
  do {                                                   \
    if (auto status_ = (expr); !status_) return status_; \
  } while (0)

// Sorted keys make the stored text independent of the order in which members were added:
// {"z":1,"a":null} is stored as {"a":null,"z":1}.
std::string json_text(const json::value& v) { return to_json_text(v, JsonKeyOrder::kSorted); }

// The definitions become one JSON array in list order, with the keys inside each definition
// sorted. No definitions give an empty array, not an empty string, so the column still holds valid
// JSON.
std::string definitions_text(const std::vector<json::value>& definitions) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& d : definitions) w.value(d, JsonKeyOrder::kSorted);
  w.end_array();
  return out;
}

// For the tables that hold one text per key: ?1 must be the key and ?2 the text in the statement
// passed in.
Status run_keyed(SqliteDb& db, std::string_view sql, std::string_view key, const std::string& text) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.take_error();
  TRY(stmt->bind_text(1, key));
  TRY(stmt->bind_text(2, text));
  return stmt->run();
}

// Updates an existing row in place, so rows that refer to the session are not disturbed. Each
// column but the id is taken from the new row, so an optional value the session no longer has does
// not linger from the old one.
constexpr std::string_view kUpsertSession =
    "INSERT INTO sessions(id,surface,state,run_id,context_budget,context_target,parent) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET surface=excluded.surface,"
    "state=excluded.state,run_id=excluded.run_id,context_budget=excluded.context_budget,"
    "context_target=excluded.context_target,parent=excluded.parent";

// The parameter order is the column order of `sessions`, with `parent` seventh. Both the upsert
// above and the positional INSERT in `insert_all` depend on it, so a new column has to be added in
// all of these places.
Status bind_session(Statement& stmt, const Session& s) {
  TRY(stmt.bind_text(1, s.id));
  TRY(stmt.bind_text(2, s.surface));
  TRY(stmt.bind_text(3, session_state_name(s.state)));
  TRY(stmt.bind_optional_text(4, s.run_id));
  TRY(stmt.bind_optional_unsigned(5, s.context_budget));
  TRY(stmt.bind_optional_unsigned(6, s.context_target));
  return stmt.bind_optional_text(7, s.parent);
}

Status upsert_session(SqliteDb& db, const Session& s) {
  auto stmt = db.prepare(kUpsertSession);
  if (!stmt) return stmt.take_error();
  TRY(bind_session(*stmt, s));
  return stmt->run();
}

// `seq` is a parameter because a `Message` does not carry its position; callers pass its index in
// the list. The attachment ids are not bound here, they go to `message_attachments` as separate
// rows.
Status bind_message(Statement& stmt, std::string_view session_id, const Message& m, std::int64_t seq) {
  TRY(stmt.bind_text(1, session_id));
  TRY(stmt.bind_text(2, m.id));
  TRY(stmt.bind_text(3, m.command_id));
  TRY(stmt.bind_int64(4, seq));
  TRY(stmt.bind_text(5, m.text));
  TRY(stmt.bind_text(6, message_state_name(m.state)));
  return stmt.bind_optional_text(7, m.run_id);
}

// `seq` is the position in the message's `attachment_ids`. For the list a2, a1 the link to a2 gets
// 0 and the link to a1 gets 1, which lets the order be restored.
Status bind_link(Statement& stmt, std::string_view session_id, std::string_view message_id,
                 std::string_view attachment_id, std::int64_t seq) {
  TRY(stmt.bind_text(1, session_id));
  TRY(stmt.bind_text(2, message_id));
  TRY(stmt.bind_text(3, attachment_id));
  return stmt.bind_int64(4, seq);
}

// The row's id comes from the record's own `attachment_id`, not from the key it has in the map.
// The part is serialized to text first and fills a single column.
Status bind_attachment(Statement& stmt, std::string_view session_id, const Attachment& a) {
  std::string part;
  serialize_part(a.part, part);
  TRY(stmt.bind_text(1, session_id));
  TRY(stmt.bind_text(2, a.attachment_id));
  TRY(stmt.bind_text(3, a.command_id));
  TRY(stmt.bind_text(4, a.filename));
  TRY(stmt.bind_text(5, a.name));
  TRY(stmt.bind_text(6, part));
  return stmt.bind_text(7, a.sha256);
}

// The session id comes from the caller and the event's own `session_id` is not consulted, so in a
// rewrite the map key decides where the event belongs. The event's `type` goes to the column named
// `kind`.
Status bind_event(Statement& stmt, std::string_view session_id, const Event& e) {
  TRY(stmt.bind_text(1, session_id));
  TRY(stmt.bind_unsigned(2, e.seq));
  TRY(stmt.bind_optional_text(3, e.run_id));
  TRY(stmt.bind_text(4, e.type));
  return stmt.bind_text(5, json_text(e.fields));
}

// Prepares, binds and runs a statement for a single use; a failed bind returns before anything
// runs. Loops over many rows of one table mostly prepare once and reset instead.
Status exec_prepared(SqliteDb& db, std::string_view sql, const std::function<Status(Statement&)>& bind) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.take_error();
  TRY(bind(*stmt));
  return stmt->run();
}

// Rows of the rewrite, table by table; `keep` says whether a session's rows
// are written.
Status insert_all(SqliteDb& db, const Store& store,
                  const std::function<bool(const std::string&)>& keep) {
  {
    // Sessions come first because messages, attachments, events and tool definitions refer to
    // them. The INSERT names no columns, so the migrations must already have brought the table to
    // seven. `keep` is not asked here: it concerns rows that hang off a session.
    auto stmt = db.prepare("INSERT INTO sessions VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!stmt) return stmt.take_error();
    for (const auto& [key, s] : store.sessions) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
      // pass starts with a reset.
      stmt->reset();
      TRY(bind_session(*stmt, s));
      TRY(stmt->run());
    }
  }
  {
    auto messages = db.prepare("INSERT INTO messages VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!messages) return messages.take_error();
    for (const auto& [sid, list] : store.messages) {
      if (!keep(sid)) continue;
      // Numbering starts again at 0 for each session, and a gap cannot arise because the index is
      // the number.
      for (std::size_t i = 0; i < list.size(); ++i) {
        messages->reset();
        TRY(bind_message(*messages, sid, list[i], static_cast<std::int64_t>(i)));
        TRY(messages->run());
      }
    }
  }
  {
    auto stmt = db.prepare("INSERT INTO attachments VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!stmt) return stmt.take_error();
    for (const auto& [sid, inner] : store.attachments) {
      if (!keep(sid)) continue;
      for (const auto& [key, a] : inner) {
        stmt->reset();
        TRY(bind_attachment(*stmt, sid, a));
        TRY(stmt->run());
      }
    }
  }
  {
    // Links refer to both a message and an attachment, so they can be written only after both of
    // those tables. This is a plain INSERT: an attachment id listed twice in one message breaks
    // the primary key and fails the rewrite.
    auto stmt = db.prepare("INSERT INTO message_attachments VALUES(?1,?2,?3,?4)");
    if (!stmt) return stmt.take_error();
    for (const auto& [sid, list] : store.messages) {
      if (!keep(sid)) continue;
      for (const Message& m : list) {
        for (std::size_t k = 0; k < m.attachment_ids.size(); ++k) {
          stmt->reset();
          TRY(bind_link(*stmt, sid, m.id, m.attachment_ids[k], static_cast<std::int64_t>(k)));
          TRY(stmt->run());
        }
      }
    }
  }
  {
    // Events keep the `seq` they already have, unlike messages. Two events of one session with the
    // same number break the primary key and fail the rewrite.
    auto stmt = db.prepare("INSERT INTO events VALUES(?1,?2,?3,?4,?5)");
    if (!stmt) return stmt.take_error();
    for (const auto& [sid, list] : store.events) {
      if (!keep(sid)) continue;
      for (const Event& e : list) {
        stmt->reset();
        TRY(bind_event(*stmt, sid, e));
        TRY(stmt->run());
      }
    }
  }
  // Shared by the tables with one value per key. Despite its name, `to_text` binds parameter 2
  // itself, so a value may also be bound as an integer, as the reviews do.
  auto insert_keyed = [&db](std::string_view sql, const auto& map, auto&& to_text,
                            const std::function<bool(const std::string&)>& keep_key) -> Status {
    auto stmt = db.prepare(sql);
    if (!stmt) return stmt.take_error();
    for (const auto& [key, value] : map) {
      if (!keep_key(key)) continue;
      stmt->reset();
      TRY(stmt->bind_text(1, key));
      TRY(to_text(*stmt, value));
      TRY(stmt->run());
    }
    return {};
  };
  // For maps whose rows are written whatever `keep` says. Commands and tool payloads are keyed by
  // command or action id, so a test on session ids would not fit them.
  auto all = [](const std::string&) { return true; };
  auto payload = [](Statement& stmt, const json::value& v) { return stmt.bind_text(2, json_text(v)); };
  TRY(insert_keyed("INSERT INTO commands VALUES(?1,?2)", store.commands, payload, all));
  // These rows have a foreign key to `sessions`, so they are filtered by `keep` like the messages
  // and events.
  TRY(insert_keyed(
      "INSERT INTO surface_tools VALUES(?1,?2)", store.surface_tools,
      [](Statement& stmt, const std::vector<json::value>& defs) {
        return stmt.bind_text(2, definitions_text(defs));
      },
      keep));
  TRY(insert_keyed("INSERT INTO tool_results VALUES(?1,?2)", store.tool_results, payload, all));
  TRY(insert_keyed("INSERT INTO tool_requests VALUES(?1,?2)", store.tool_requests, payload, all));
  // Reviews are keyed by session id too, but their table has no foreign key, so they go in
  // unfiltered.
  TRY(insert_keyed(
      "INSERT INTO reviews VALUES(?1,?2)", store.reviews,
      [](Statement& stmt, std::int64_t turns) { return stmt.bind_int64(2, turns); }, all));
  return {};
}

// A stored counter may stand above every number given so far (numbers
// handed out are reserved first), and no later write may take it back.
constexpr std::string_view kRaiseCounter =
    "INSERT INTO event_sequences(session_id,seq) VALUES(?1,?2) "
    "ON CONFLICT(session_id) DO UPDATE SET seq=MAX(event_sequences.seq,excluded.seq)";

// Only a counter the store still has: a session deleted meanwhile stays gone.
constexpr std::string_view kRaiseKeptCounter =
    "UPDATE event_sequences SET seq=MAX(seq,?2) WHERE session_id=?1";

// Both counter statements take the session id as ?1 and the number as ?2, so either can be passed.
// With 10 stored, a call with 7 leaves 10 and a call with 12 stores 12.
Status raise_counter(SqliteDb& db, std::string_view session_id, std::uint64_t counter,
                     std::string_view statement = kRaiseCounter) {
  return exec_prepared(db, statement, [&](Statement& stmt) {
    TRY(stmt.bind_text(1, session_id));
    return stmt.bind_unsigned(2, counter);
  });
}

// Links are deleted before the attachments and messages they refer to, and sessions last, or the
// foreign keys would refuse. `event_sequences` is not in the list, so counters outlive a rewrite
// and numbers already handed out stay covered.
constexpr std::string_view kClearTables =
    "DELETE FROM events; DELETE FROM tool_results; DELETE FROM tool_requests; "
    "DELETE FROM surface_tools; DELETE FROM reviews; DELETE FROM message_attachments; "
    "DELETE FROM attachments; DELETE FROM messages; DELETE FROM commands; DELETE FROM sessions;";

}  // namespace

// The text is built before the call, so the callback has only database work left. Storing a
// command id again replaces its payload.
Status store_command(StoreConnection& conn, std::string_view command_id, const json::value& payload) {
  std::string text = json_text(payload);
  return conn.call([&](SqliteDb& db) {
    return run_keyed(db, "INSERT OR REPLACE INTO commands VALUES(?1,?2)", command_id, text);
  });
}

Status store_tool_request(StoreConnection& conn, std::string_view action_id,
                          const json::value& payload) {
  std::string text = json_text(payload);
  return conn.call([&](SqliteDb& db) {
    return run_keyed(db, "INSERT OR REPLACE INTO tool_requests VALUES(?1,?2)", action_id, text);
  });
}

// Requests and results are in separate tables under the same kind of key, so storing a result
// leaves the request row as it was.
Status store_tool_result(StoreConnection& conn, std::string_view action_id, const json::value& payload) {
  std::string text = json_text(payload);
  return conn.call([&](SqliteDb& db) {
    return run_keyed(db, "INSERT OR REPLACE INTO tool_results VALUES(?1,?2)", action_id, text);
  });
}

// Replaces the session's whole list of definitions; nothing is merged. The session must already
// have a row, because this table refers to it.
Status store_surface_tools(StoreConnection& conn, std::string_view session_id,
                           const std::vector<json::value>& definitions) {
  std::string text = definitions_text(definitions);
  return conn.call([&](SqliteDb& db) {
    return run_keyed(db, "INSERT OR REPLACE INTO surface_tools VALUES(?1,?2)", session_id, text);
  });
}

// The replace also applies to the unique index on session and command id: a new attachment id
// under a command id already used removes the earlier row. If a message still links to that row,
// the foreign key makes the write fail instead.
Status store_attachment(StoreConnection& conn, std::string_view session_id,
                        const Attachment& attachment) {
  return conn.call([&](SqliteDb& db) {
    return exec_prepared(db, "INSERT OR REPLACE INTO attachments VALUES(?1,?2,?3,?4,?5,?6,?7)",
                         [&](Statement& stmt) { return bind_attachment(stmt, session_id, attachment); });
  });
}

// `turns` is the new total and overwrites the stored one; it is not added to it. No session row is
// needed, since this table has no foreign key.
Status store_review(StoreConnection& conn, std::string_view session_id, std::int64_t turns) {
  return conn.call([&](SqliteDb& db) {
    return exec_prepared(db, "INSERT OR REPLACE INTO reviews VALUES(?1,?2)", [&](Statement& stmt) {
      TRY(stmt.bind_text(1, session_id));
      return stmt.bind_int64(2, turns);
    });
  });
}

Status upsert_session_row(StoreConnection& conn, const Session& session) {
  return conn.call([&](SqliteDb& db) { return upsert_session(db, session); });
}

namespace {

// What writes messages and their attachment links, prepared once for a
// transaction that writes many.
struct MessageStatements {
  Statement message;
  Statement link;
};

// The message INSERT has no conflict clause, so the old rows must be gone first. `command_id` is
// unique across the whole table, so one that another session already uses fails the caller's
// transaction.
Result<MessageStatements> prepare_message_statements(SqliteDb& db) {
  auto message = db.prepare(
      "INSERT INTO messages(session_id,id,command_id,seq,text,state,run_id) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!message) return message.take_error();
  auto link = db.prepare("INSERT INTO message_attachments VALUES(?1,?2,?3,?4)");
  if (!link) return link.take_error();
  return MessageStatements{std::move(*message), std::move(*link)};
}

// A session's messages and their links become `list`, in list order.
Status replace_messages(SqliteDb& db, std::string_view session_id, const std::vector<Message>& list,
                        MessageStatements& statements) {
  auto by_session = [&](std::string_view sql) {
    return exec_prepared(db, sql, [&](Statement& stmt) { return stmt.bind_text(1, session_id); });
  };
  // Links go before messages because they refer to them. The attachments themselves stay, and the
  // links inserted below need their rows to be there already.
  TRY(by_session("DELETE FROM message_attachments WHERE session_id=?1"));
  TRY(by_session("DELETE FROM messages WHERE session_id=?1"));
  // Positions are assigned afresh, so a message removed from the middle of the list leaves no gap:
  // what was at 2 is now stored as 1.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Message& m = list[i];
    statements.message.reset();
    TRY(bind_message(statements.message, session_id, m, static_cast<std::int64_t>(i)));
    TRY(statements.message.run());
    for (std::size_t k = 0; k < m.attachment_ids.size(); ++k) {
      statements.link.reset();
      TRY(bind_link(statements.link, session_id, m.id, m.attachment_ids[k],
                    static_cast<std::int64_t>(k)));
      TRY(statements.link.run());
    }
  }
  return {};
}

}  // namespace

// Looks up both arguments for the other overload. A session missing from the store gives a null
// row, so its stored row is not touched; a missing message list counts as empty, so the stored
// messages are deleted.
Status save_session_messages(StoreConnection& conn, std::string_view session_id, const Store& store) {
  const std::string sid(session_id);
  auto s = store.sessions.find(sid);
  auto list = store.messages.find(sid);
  // A named object lets the conditional below yield a reference to either vector without copying
  // the list.
  static const std::vector<Message> kNone;
  return save_session_messages(conn, session_id, s == store.sessions.end() ? nullptr : &s->second,
                               list == store.messages.end() ? kNone : list->second);
}

Status save_session_messages(StoreConnection& conn, std::string_view session_id, const Session* row,
                             const std::vector<Message>& messages) {
  const std::string sid(session_id);
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      // Comes before the messages because they refer to this row: a new session and its first
      // message can then be saved in one call. A null `row` leaves the stored session as it is,
      // and it must then exist if there are messages to write.
      if (row) TRY(upsert_session(db, *row));
      auto statements = prepare_message_statements(db);
      if (!statements) return statements.take_error();
      return replace_messages(db, sid, messages, *statements);
    });
  });
}

// The event, its counter and the optional session row are committed together, so a stored event
// cannot be left without a counter that covers it. The event goes in before `row` is written, so
// the session must already be stored; `row` serves to update it.
Status store_event(StoreConnection& conn, const Event& event, std::uint64_t counter,
                   const Session* row) {
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      TRY(exec_prepared(
          db, "INSERT OR REPLACE INTO events(session_id,seq,run_id,kind,fields) VALUES(?1,?2,?3,?4,?5)",
          [&](Statement& stmt) { return bind_event(stmt, event.session_id, event); }));
      // The counter may be ahead of the event when numbers were reserved: an event with seq 8 and
      // a counter of 20 stores 20. A stored value that is higher still is kept.
      TRY(raise_counter(db, event.session_id, std::max(event.seq, counter)));
      if (row) TRY(upsert_session(db, *row));
      return {};
    });
  });
}

// Stores the closing events and the session's new state in one transaction, so neither is seen
// without the other. The counters are not raised here, unlike in `store_event`. With no events the
// session row is still written.
Status save_run_closes(StoreConnection& conn, const std::vector<Event>& closes, const Session& row) {
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      for (const Event& e : closes) {
        TRY(exec_prepared(
            db,
            "INSERT OR REPLACE INTO events(session_id,seq,run_id,kind,fields) VALUES(?1,?2,?3,?4,?5)",
            [&](Statement& stmt) { return bind_event(stmt, e.session_id, e); }));
      }
      return upsert_session(db, row);
    });
  });
}

// Creates the counter when there is none yet. `event_sequences` has no foreign key, so this works
// even before the session has a row.
Status reserve_event_sequence(StoreConnection& conn, std::string_view session_id,
                              std::uint64_t counter) {
  return conn.call([&](SqliteDb& db) { return raise_counter(db, session_id, counter); });
}

// Raises a counter that exists and creates none. For a deleted session the UPDATE matches no row,
// which SQLite does not treat as an error, so the call still succeeds.
Status reserve_event_sequence_ahead(StoreConnection& conn, std::string_view session_id,
                                    std::uint64_t counter) {
  return conn.call(
      [&](SqliteDb& db) { return raise_counter(db, session_id, counter, kRaiseKeptCounter); });
}

// One transaction and one prepared statement serve the whole map. A value below the stored counter
// changes nothing, so an older copy of the map cannot lower it.
Status save_event_sequences(StoreConnection& conn, const EventSequences& sequences) {
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      auto stmt = db.prepare(kRaiseCounter);
      if (!stmt) return stmt.take_error();
      for (const auto& [id, seq] : sequences) {
        stmt->reset();
        TRY(stmt->bind_text(1, id));
        TRY(stmt->bind_int64(2, seq));
        TRY(stmt->run());
      }
      return {};
    });
  });
}

// Saves the listed sessions in a single transaction, so a failure in one undoes the others as
// well. Messages are replaced as a whole, while events and tool requests are added or overwritten
// and none are deleted.
Status save_recovered_sessions(StoreConnection& conn, const Store& store,
                               const std::vector<std::string>& ids,
                               const std::map<std::string, std::size_t>& first_new) {
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      auto statements = prepare_message_statements(db);
      if (!statements) return statements.take_error();
      const std::vector<Message> none;
      for (const std::string& id : ids) {
        if (auto s = store.sessions.find(id); s != store.sessions.end())
          TRY(upsert_session(db, s->second));
        const auto list = store.messages.find(id);
        TRY(replace_messages(db, id, list == store.messages.end() ? none : list->second, *statements));
        if (auto events = store.events.find(id); events != store.events.end()) {
          auto from = first_new.find(id);
          // `first_new` gives an index into the event list, not a sequence number. With five
          // events and a value of 3, those at indexes 3 and 4 are written; a session without an
          // entry has its whole list written.
          const std::size_t first = from == first_new.end() ? 0 : from->second;
          for (std::size_t i = first; i < events->second.size(); ++i) {
            TRY(exec_prepared(
                db,
                "INSERT OR REPLACE INTO events(session_id,seq,run_id,kind,fields) VALUES(?1,?2,?3,?4,?5)",
                [&](Statement& stmt) { return bind_event(stmt, id, events->second[i]); }));
          }
        }
        // The slash keeps apart ids that begin alike: "s1/" matches "s1/x" but not "s10/x". The
        // map is sorted, so matching keys lie side by side, and the loop can start at the lower
        // bound and stop at the first key without the prefix.
        const std::string prefix = id + "/";
        for (auto it = store.tool_requests.lower_bound(prefix);
             it != store.tool_requests.end() && it->first.starts_with(prefix); ++it) {
          TRY(run_keyed(db, "INSERT OR REPLACE INTO tool_requests VALUES(?1,?2)", it->first,
                        json_text(it->second)));
        }
      }
      return {};
    });
  });
}

// Deletes what is keyed by the session id, including its counter, so
// `reserve_event_sequence_ahead` finds nothing to raise afterwards. Commands, tool requests and
// tool results are left in place. An unknown id matches no rows and succeeds.
Status delete_session_rows(StoreConnection& conn, std::string_view session_id) {
  const std::string sid(session_id);
  return conn.call([&](SqliteDb& db) {
    return db.transaction([&]() -> Status {
      // The order matters: links before attachments and messages, and the session row last, once
      // nothing refers to it.
      for (std::string_view sql :
           {"DELETE FROM message_attachments WHERE session_id=?1",
            "DELETE FROM attachments WHERE session_id=?1", "DELETE FROM messages WHERE session_id=?1",
            "DELETE FROM events WHERE session_id=?1", "DELETE FROM surface_tools WHERE session_id=?1",
            "DELETE FROM reviews WHERE session_id=?1", "DELETE FROM event_sequences WHERE session_id=?1",
            "DELETE FROM sessions WHERE id=?1"}) {
        TRY(exec_prepared(db, sql, [&](Statement& stmt) { return stmt.bind_text(1, sid); }));
      }
      return {};
    });
  });
}

// Clearing and refilling share one transaction, so a failed insert brings the old rows back. With
// `kAll` a message list for an unknown session is still attempted, and the foreign key fails the
// rewrite; with another value of `rows` such a list is skipped.
Status rewrite_store(SqliteDb& db, const Store& store, RewriteRows rows) {
  std::set<std::string> known;
  // Collects the sessions' own ids, not the map keys, because the rows are stored under those ids
  // and the foreign keys compare against them.
  for (const auto& [key, s] : store.sessions) known.insert(s.id);
  auto keep = [&](const std::string& sid) { return rows == RewriteRows::kAll || known.count(sid) > 0; };
  return db.transaction([&]() -> Status {
    TRY(db.exec(kClearTables));
    return insert_all(db, store, keep);
  });
}

// For callers that hold the connection. Code already running inside a `call`, such as the import
// during opening, uses the overload above with the database it was given.
Status rewrite_store(StoreConnection& conn, const Store& store, RewriteRows rows) {
  return conn.call([&](SqliteDb& db) { return rewrite_store(db, store, rows); });
}

#undef TRY

}  // namespace brelk
