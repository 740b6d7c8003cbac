/*
 * Holds one shared room per session id in an ordered map behind a mutex, and moves session data
 * between those rooms and the flat maps of a Store. At start-up the store's maps are regrouped by
 * session into rooms; later callers reach a room by id, and the pointer they keep is what stops it
 * being let go. The collect, restore and clear functions work on a state their caller already
 * holds and do not touch the table.
 */
#include "surface/session_table.h"

#include <utility>

namespace brelk {

// "s1/r1/c1" gives "s1"; with no slash, find returns npos and the whole text comes back.
std::string session_of_action(const std::string& action_id) {
  return action_id.substr(0, action_id.find('/'));
}

void SessionTable::load(Store store, const EventSequences& counters) {
  // Indexing makes a state on first mention, so an id that only has attachments, say, still gets a
  // room.
  std::map<std::string, LiveSession::State> states;
  for (auto& [id, session] : store.sessions) states[id].record = std::move(session);
  for (auto& [id, events] : store.events) states[id].events = std::move(events);
  for (auto& [id, messages] : store.messages) states[id].messages = std::move(messages);
  for (auto& [id, attachments] : store.attachments) states[id].attachments = std::move(attachments);
  for (auto& [id, tools] : store.surface_tools) states[id].tools = std::move(tools);
  for (auto& [id, turns] : store.reviews) states[id].reviewed_turns = turns;
  for (auto& [action, payload] : store.tool_requests) {
    states[session_of_action(action)].tool_requests.emplace(action, std::move(payload));
  }
  for (auto& [action, payload] : store.tool_results) {
    states[session_of_action(action)].tool_results.emplace(action, std::move(payload));
  }
  for (const auto& [id, seq] : counters) states[id].counter = static_cast<std::uint64_t>(seq);

  // The regrouping needs no lock, just the insertion. A room already present under an id is
  // replaced, and holders of the old one would no longer share its lock with new callers.
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : states) {
    rooms_.insert_or_assign(id, std::make_shared<LiveSession>(id, std::move(state)));
  }
}

std::shared_ptr<LiveSession> SessionTable::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

std::shared_ptr<LiveSession> SessionTable::open(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = rooms_.find(id);
  if (it != rooms_.end()) return it->second;
  // Checked after the lookup, so a sealed table still hands out the rooms it has.
  if (sealed_) return nullptr;
  return rooms_.emplace(id, std::make_shared<LiveSession>(id)).first->second;
}

bool SessionTable::let_go(const std::shared_ptr<LiveSession>& room) {
  std::lock_guard lock(mutex_);
  // The id may by now belong to a newer room; comparing the pointers keeps that one from being
  // erased instead.
  auto it = rooms_.find(room->id());
  // Only the table's and the caller's: nobody can reach it but through
  // the table, whose lock is held.
  if (it == rooms_.end() || it->second != room || room.use_count() != 2) return false;
  rooms_.erase(it);
  return true;
}

std::size_t SessionTable::let_go_empty() {
  std::lock_guard lock(mutex_);
  std::size_t gone = 0;
  for (auto it = rooms_.begin(); it != rooms_.end();) {
    const std::shared_ptr<LiveSession>& room = it->second;
    bool empty = false;
    // A count of 1 is the map's own pointer, and the table cannot hand out another while its mutex
    // is held.
    if (room.use_count() == 1) {
      if (std::optional<LiveSession::Held> held = room->try_hold()) {
        const LiveSession::State& s = **held;
        empty = !s.record && s.events.empty() && s.messages.empty() && s.attachments.empty() &&
                !s.writer && !s.run && s.unsaved_closes.empty();
      }
    }
    // The hold has ended with its scope by now, so erasing does not destroy a room whose state is
    // still held.
    if (empty) {
      it = rooms_.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

std::vector<std::shared_ptr<LiveSession>> SessionTable::all() const {
  std::lock_guard lock(mutex_);
  return rooms_in_order();
}

std::vector<std::shared_ptr<LiveSession>> SessionTable::seal() {
  std::lock_guard lock(mutex_);
  // Set under the same lock that takes the list, so no room can be made between the two and be
  // missing from it.
  sealed_ = true;
  return rooms_in_order();
}

std::vector<std::shared_ptr<LiveSession>> SessionTable::rooms_in_order() const {
  std::vector<std::shared_ptr<LiveSession>> out;
  out.reserve(rooms_.size());
  for (const auto& [id, room] : rooms_) out.push_back(room);
  return out;
}

// Copies just the parts that hold something, so an empty room adds no entries; an entry already in
// the store under the same key is overwritten.
void collect_room(const LiveSession& room, const LiveSession::State& state, Store& store,
                  EventSequences& counters) {
  const std::string& id = room.id();
  if (state.record) store.sessions[id] = *state.record;
  if (!state.events.empty()) store.events[id] = state.events;
  if (!state.messages.empty()) store.messages[id] = state.messages;
  if (!state.attachments.empty()) store.attachments[id] = state.attachments;
  if (state.tools) store.surface_tools[id] = *state.tools;
  if (state.reviewed_turns) store.reviews[id] = *state.reviewed_turns;
  for (const auto& [action, payload] : state.tool_requests) store.tool_requests[action] = payload;
  for (const auto& [action, payload] : state.tool_results) store.tool_results[action] = payload;
  if (state.counter) counters[id] = static_cast<std::int64_t>(*state.counter);
}

// What the store lacks stays as it is in the room.
void restore_room(const LiveSession& room, LiveSession::State& state, const Store& store,
                  const EventSequences& counters) {
  const std::string& id = room.id();
  if (auto it = store.sessions.find(id); it != store.sessions.end()) state.record = it->second;
  if (auto it = store.events.find(id); it != store.events.end()) state.events = it->second;
  if (auto it = store.messages.find(id); it != store.messages.end()) state.messages = it->second;
  // Walks the room's own requests because the store's map mixes those of all sessions; an action
  // the room does not know is not added.
  for (auto& [action, payload] : state.tool_requests) {
    if (auto it = store.tool_requests.find(action); it != store.tool_requests.end())
      payload = it->second;
  }
  if (auto it = counters.find(id); it != counters.end())
    state.counter = static_cast<std::uint64_t>(it->second);
}

// Starts from a fresh state and carries over what must survive, so a new field of State is cleared
// unless it is moved here too.
void clear_room(LiveSession::State& state) {
  LiveSession::State cleared;
  cleared.tool_requests = std::move(state.tool_requests);
  cleared.tool_results = std::move(state.tool_results);
  // A retry under way ends by itself once it finds nothing to write.
  cleared.close_retry = state.close_retry;
  state = std::move(cleared);
}

}  // namespace brelk
