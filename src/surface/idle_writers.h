// Letting go the transcript writers of idle sessions, so that a server that
// lasts does not hold two descriptors for every session it ever served. A
// session is idle when no run of it goes (none registered, its record
// neither "running" nor "stopping"), nothing else of this server uses its
// writer, and no post, upload or deletion of it is under way. A writer let
// go is opened and locked again by the session's next post; if another
// process holds the transcript by then, that post is refused as any post to
// a transcript held elsewhere is (409 session_owned).
#ifndef BRELK_SURFACE_IDLE_WRITERS_H_
#define BRELK_SURFACE_IDLE_WRITERS_H_

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "log/log.h"
#include "surface/live_session.h"
#include "surface/server_state.h"

namespace brelk {

// How long a writer may go unused before it is let go.
inline constexpr std::chrono::seconds kWriterIdleLimit{120};

// Why a writer is let go: it went unused for a while (then a session that a
// stream follows keeps it), or descriptors run short (then only a run, or
// a request under way, keeps it).
enum class LetGo { kUnused, kShortage };

// The session's writer: the one the room holds, else its transcript opened
// (room made for it first) and registered; the first registered wins. The
// error is the open's (another process holds the transcript, it is corrupt).
boost::asio::awaitable<Result<std::shared_ptr<SessionLog>>> session_writer(ServerState& state,
                                                                           LiveSession& room);

// Closes the room's writer when its session is idle; whether it did.
boost::asio::awaitable<bool> let_go_writer(ServerState& state, LiveSession& room, LetGo why);

// Every writer last used before `before` whose session is idle and followed
// by no stream; how many went.
boost::asio::awaitable<std::size_t> let_go_unused_writers(ServerState& state,
                                                          WriterTable::Clock::time_point before);

// Before a writer is opened: while one more would touch the descriptor
// reserve, idle writers go, least recently used first.
boost::asio::awaitable<void> make_writer_room(ServerState& state);

// Up to `most` idle writers, least recently used first, for descriptors
// wanted elsewhere (a connection waiting to be taken); how many went.
boost::asio::awaitable<std::size_t> let_go_oldest_writers(ServerState& state, std::size_t most);

// Lets go, every quarter of `idle`, the writers unused for longer than
// `idle`, and the rooms that hold nothing; never ends by itself: the server
// cancels it when serving ends.
boost::asio::awaitable<void> sweep_idle_writers(std::shared_ptr<ServerState> state,
                                                std::chrono::milliseconds idle);

}  // namespace brelk

#endif  // BRELK_SURFACE_IDLE_WRITERS_H_
