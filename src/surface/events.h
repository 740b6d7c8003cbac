// Numbered session events. `emit_event` gives an event its sequence number,
// keeps it in the session's room, stores it and hands it to the session's
// live streams, and `try_emit_delta` does the same for a delta that need
// not wait for either; `refresh_session` brings a sub-agent session's
// record up to date with its transcript.
#ifndef BRELK_SURFACE_EVENTS_H_
#define BRELK_SURFACE_EVENTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event.h"
#include "base/error.h"
#include "log/session_record.h"
#include "surface/live_session.h"
#include "surface/server_state.h"

namespace brelk {

// Numbers are reserved in the store this many at a time: the stored
// counter is written up to seq + block - 1 before seq is used, so a server
// that dies abruptly never gives a number twice (the next one starts above
// the reserve, and numbers skip). Once half a reserve is used the next block
// is written ahead, off the events' way, so a stream of deltas does not wait
// for a synced write every block.
inline constexpr std::uint64_t kEventSequenceBlock = 256;
// The largest number the store holds (its integers are signed 64-bit);
// the reserve never reaches past it.
inline constexpr std::uint64_t kLargestEventSeq = 9223372036854775807ULL;

// The closing event of a run, which goes out together with the session's
// end state (see close_run).
struct ClosingEvent {
  // Under the session's lock, before the event is numbered: sets the
  // session's end state and returns its record, or nothing when the event
  // is not to go out at all.
  std::function<std::optional<Session>(LiveSession::State&)> admit;
  // Set by emit_event: the record admitted, stored with the event in one
  // transaction, and how that write went.
  std::optional<Session> row;
  Status written;
};

// Numbers the event (last_seq + 1) and, unless it is a delta, keeps it and
// stores it with the session's counter in one transaction; a number past
// the session's reserve first raises the stored counter by a block (with
// the stored event, or alone for a delta), and one past half the reserve
// raises it a block ahead (with the stored event, or in the background
// for a delta). Then, still in number order,
// folds it into the running answer and sends it to the session's streams;
// after any event but a delta a sub-agent session is refreshed. A failed
// store write is returned: the number stays used and the event stays kept,
// but it is neither sent nor refreshed for. The session's record is not
// checked. With `closing`, nothing happens unless it admits the event; its
// row is stored with the event, and a failed write is noted in it and the
// event sent all the same, so no live reader misses the end of a run. The
// session's lock is the only one held, the store write included.
boost::asio::awaitable<Result<Event>> emit_event(ServerState& state, LiveSession& room,
                                                 std::optional<std::string> run_id, std::string type,
                                                 boost::json::object fields,
                                                 ClosingEvent* closing = nullptr);
// A delta emitted as emit_event would, on the caller's own thread and
// without waiting: false, with nothing done and `fields` left as they were,
// when the session's lock is held elsewhere or its number would pass the
// store's reserve (emit_event then waits for either). A raise ahead runs
// on `executor`.
bool try_emit_delta(ServerState& state, LiveSession& room, const boost::asio::any_io_executor& executor,
                    const std::optional<std::string>& run_id, boost::json::object& fields);
// The same for the session of that id; none for a session the server does not keep.
boost::asio::awaitable<Result<Event>> emit_event(ServerState& state, std::string session_id,
                                                 std::optional<std::string> run_id, std::string type,
                                                 boost::json::object fields,
                                                 ClosingEvent* closing = nullptr);

// Rebuilds a sub-agent session's record from its transcript: the current
// run id and title are kept, an active run keeps its state, the row is
// written, and "session.updated" goes out when turns, done or state
// changed. A transcript that names no parent is left alone. Never fails.
boost::asio::awaitable<void> refresh_session(ServerState& state, LiveSession& room);
boost::asio::awaitable<void> refresh_session(ServerState& state, std::string session_id);

// {"session": <record>, "type": "session.updated"} on the global channel.
void publish_session_updated(ServerState& state, const Session& session);

// Drops everything the server keeps in memory for a deleted session (see
// clear_room), its writer closed off the serving threads.
boost::asio::awaitable<void> forget_session(ServerState& state, LiveSession& room);

}  // namespace brelk

#endif  // BRELK_SURFACE_EVENTS_H_
