// The server's sessions: one live session per id, made on first use and
// kept while anything of the server uses it, so a session's own lock stays
// the same across a deletion and a re-creation that overlap. The table
// itself only finds, makes and lets go rooms; what a session holds is the
// room's.
#ifndef BRELK_SURFACE_SESSION_TABLE_H_
#define BRELK_SURFACE_SESSION_TABLE_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/store_records.h"
#include "surface/live_session.h"

namespace brelk {

class SessionTable {
 public:
  SessionTable() = default;
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // The rooms of a store loaded at start-up: every session id any of its
  // per-session maps or tool requests names, with its counter.
  void load(Store store, const EventSequences& counters);

  // The room of `id`, none when the server never had one.
  std::shared_ptr<LiveSession> find(const std::string& id) const;
  // The room of `id`, made empty when there is none; none once the table
  // is sealed and `id` had no room.
  std::shared_ptr<LiveSession> open(const std::string& id);
  // Every room, in ascending id order.
  std::vector<std::shared_ptr<LiveSession>> all() const;
  // Lets the room of a deleted session go when nothing but the caller
  // holds it (no request, run or stream of it is under way); a later use
  // of its id makes a new one. Whether it went.
  bool let_go(const std::shared_ptr<LiveSession>& room);
  // The same for every room that holds nothing (no record, events,
  // messages, writer or run: a deleted session's, one a stream still held
  // when it was deleted) and that nothing holds; how many went.
  std::size_t let_go_empty();
  // Every room, after which no room is made: shutdown's final rewrite
  // replaces the store with what these hold, so a session made later
  // would be written and then wiped.
  std::vector<std::shared_ptr<LiveSession>> seal();

 private:
  std::vector<std::shared_ptr<LiveSession>> rooms_in_order() const;  // mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LiveSession>> rooms_;  // guarded by mutex_
  bool sealed_ = false;                                        // guarded by mutex_
};

// The session a tool action id "{session}/{run}/{call}" belongs to.
std::string session_of_action(const std::string& action_id);

// Adds what the room holds to `store` (the commands are not the room's) and
// its counter to `counters`, for the rewrite at shutdown; the caller holds
// the room.
void collect_room(const LiveSession& room, const LiveSession::State& state, Store& store,
                  EventSequences& counters);

// Puts what recovery changed in `store` and `counters` back into the room.
void restore_room(const LiveSession& room, LiveSession::State& state, const Store& store,
                  const EventSequences& counters);

// Empties the room as a deleted session leaves it: nothing of it stays but
// its tool requests and results, its lock and its channel.
void clear_room(LiveSession::State& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SESSION_TABLE_H_
