/*
 * Finds damage in the database file, and finds and mends gaps between the store in memory and the
 * session transcripts. The integrity check returns SQLite's complaints as lines. The transcript
 * check returns the ids of sessions whose store lacks the last message or the end of its run; the
 * restore takes such a list and adds missing messages to the `Store` it is given, without writing
 * to the database. Sessions whose transcript cannot be read are passed over by both.
 */
#include "store/store_check.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "api/event_types.h"
#include "api/replies.h"
#include "log/log_read.h"
#include "log/session_index.h"
#include "store/transcript_messages.h"

namespace brelk {

namespace {

// A surface other than "local" is enough by itself; a "local" session counts only when it has at
// least one stored message.
bool is_api_session(const Store& store, const std::string& id, const Session& session) {
  if (session.surface != "local") return true;
  auto list = store.messages.find(id);
  return list != store.messages.end() && !list->second.empty();
}

// The result points into the vector and holds only until that changes; null means no list or no
// match.
const Message* stored_message(const std::vector<Message>* messages, const Rec::User& user) {
  if (!messages) return nullptr;
  auto it = std::find_if(messages->begin(), messages->end(), [&](const Message& m) {
    // A transcript written before messages were named there: by its text.
    return user.message_id ? m.id == *user.message_id : m.text == user.text;
  });
  return it == messages->end() ? nullptr : &*it;
}

bool has_run_end(const std::vector<Event>* events, const std::string& run_id) {
  if (!events) return false;
  return std::any_of(events->begin(), events->end(), [&](const Event& e) {
    return e.type == event_type::kRunFinished && e.run_id == run_id;
  });
}

template <class Map>
const typename Map::mapped_type* find_in(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::vector<std::string>> check_store_integrity(SqliteDb& db, std::size_t max_problems) {
  auto stmt = db.prepare(fmt::format("PRAGMA quick_check({})", std::max<std::size_t>(max_problems, 1)));
  if (!stmt) return stmt.take_error();
  std::vector<std::string> problems;
  for (;;) {
    auto row = stmt->step();
    if (!row) return row.take_error();
    if (!*row) break;
    // A row may hold several lines, the first naming the database ("*** in
    // database main ***"): each problem is a line of its own.
    std::istringstream lines(stmt->column_display(0));
    for (std::string line; std::getline(lines, line);) {
      // A sound database answers "ok", so an empty result means that no problem was reported.
      if (line == "ok" || line.empty() || line.starts_with("*** in database ")) continue;
      // The limit is applied again here because one row can bring several lines.
      if (problems.size() < max_problems) problems.push_back(std::move(line));
    }
  }
  return problems;
}

Result<std::vector<std::string>> check_store_integrity(StoreConnection& conn, std::size_t max_problems) {
  // The result is not a plain `Status`, so a failed check does not count as a refused write.
  return conn.call([&](SqliteDb& db) { return check_store_integrity(db, max_problems); });
}

std::vector<std::string> sessions_behind_transcripts(const Store& store,
                                                     const std::filesystem::path& sessions_dir) {
  std::vector<std::string> behind;
  for (const auto& [id, session] : store.sessions) {
    if (!is_api_session(store, id, session)) continue;
    auto path = session_log_path(sessions_dir, id);
    if (!path) continue;
    auto end = read_transcript_end(*path);
    // Without a last message in the transcript there is nothing to compare, and the session is not
    // reported.
    if (!end || !end->last_message) continue;
    const Message* message = stored_message(find_in(store.messages, id), *end->last_message);
    // The message is there but the store may have missed what followed: the transcript has an end
    // after it, while no finished event names its run. A message without a run id is not judged
    // this way.
    const bool lost_events = message && end->ended_after && message->run_id &&
                             !has_run_end(find_in(store.events, id), *message->run_id);
    if (!message || lost_events) behind.push_back(id);
  }
  return behind;
}

std::size_t restore_messages_from_transcripts(Store& store, const std::vector<std::string>& sessions,
                                              const std::filesystem::path& sessions_dir) {
  std::size_t restored = 0;
  for (const std::string& id : sessions) {
    auto path = session_log_path(sessions_dir, id);
    if (!path) continue;
    std::ostringstream skipped;
    auto records = read_log_lines(*path, skipped);
    if (!records) continue;
    // Creates an empty list for a session that had none; it is erased again below if nothing was
    // added.
    std::vector<Message>& list = store.messages[id];
    for (TakenApiMessage& m : transcript_messages(*records)) {
      // `list` grows during the loop, so a message id met twice in one transcript is restored
      // once, and a second restore adds nothing.
      const bool known = std::any_of(list.begin(), list.end(),
                                     [&](const Message& kept) { return kept.id == m.message_id; });
      // A command the store already knows keeps its recorded reply, and a message without a
      // command id has nothing to file one under.
      if (known || m.command_id.empty() || store.commands.contains(m.command_id)) continue;
      Message back;
      back.id = std::move(m.message_id);
      back.command_id = std::move(m.command_id);
      back.text = std::move(m.text);
      back.state = MessageState::kApplied;
      // Filed before `back` is moved away below. A later message with the same command id is then
      // skipped as known.
      store.commands[back.command_id] = accepted_json(
          {back.id, std::nullopt, std::string(message_state_name(back.state))});
      // Restored messages go behind those already kept, even where the transcript has them
      // earlier.
      list.push_back(std::move(back));
      ++restored;
    }
    if (list.empty()) store.messages.erase(id);
  }
  return restored;
}

}  // namespace brelk
