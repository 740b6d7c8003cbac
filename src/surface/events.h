// Numbered session events. `emit_event` is the one place that gives an event
// its sequence number, keeps it in the session's list, stores it and hands
// it to the live streams; `refresh_session` brings a sub-agent session's
// record up to date with its transcript after each of its events.
#ifndef BRELK_SURFACE_EVENTS_H_
#define BRELK_SURFACE_EVENTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event.h"
#include "base/error.h"
#include "log/session_record.h"
#include "surface/server_state.h"

namespace brelk {

// Numbers are reserved in the store this many at a time: the stored
// counter is written up to seq + block - 1 before seq is used, so a server
// that dies abruptly never gives a number twice (the next one starts above
// the reserve, and numbers skip).
inline constexpr std::uint64_t kEventSequenceBlock = 256;

// The last number given to the session's events: its counter, else the
// largest kept `seq`, else 0. The caller holds the state lock and, inside
// it, the counters' lock.
std::uint64_t last_event_seq(const ServerState& state, const std::string& session_id);

// The closing event of a run, which goes out together with the session's
// end state (see close_run).
struct ClosingEvent {
  // Under the state lock, before the event is numbered: sets the session's
  // end state and returns its record, or nothing when the event is not to
  // go out at all.
  std::function<std::optional<Session>(Store&)> admit;
  // Set by emit_event: the record admitted, stored with the event in one
  // transaction, and how that write went.
  std::optional<Session> row;
  Status written;
};

// Numbers the event (last_event_seq + 1) and, unless it is a delta, keeps
// it and stores it with the session's counter in one transaction; a number
// past the session's reserve first raises the stored counter by a block
// (with the stored event, or alone for a delta). Then broadcasts the event
// (in number order within a session) and refreshes the session. A failed
// store write is returned: the number stays used and the event stays
// kept, but it is neither refreshed for nor broadcast. The session is not
// checked. With `closing`, nothing happens unless it admits the event; its
// row is stored with the event, and a failed write is noted in it and the
// event broadcast all the same, so no live reader misses the end of a run.
boost::asio::awaitable<Result<Event>> emit_event(ServerState& state, std::string session_id,
                                                 std::optional<std::string> run_id,
                                                 std::string type, boost::json::object fields,
                                                 ClosingEvent* closing = nullptr);

// Rebuilds a sub-agent session's record from its transcript: the current
// run id and title are kept, an active run keeps its state, the row is
// written, and "session.updated" goes out when turns, done or state
// changed. Sessions without a parent are left alone. Never fails.
boost::asio::awaitable<void> refresh_session(ServerState& state, std::string session_id);

// {"session": <record>, "type": "session.updated"} on the global channel.
void publish_session_updated(ServerState& state, const Session& session);

// Drops everything the server keeps in memory for a deleted session: its
// record, events, messages and the other store maps, its counter and
// reserve, its writer, its run handle and run counter. Its own lock stays.
boost::asio::awaitable<void> forget_session(ServerState& state, std::string session_id);

}  // namespace brelk

#endif  // BRELK_SURFACE_EVENTS_H_
