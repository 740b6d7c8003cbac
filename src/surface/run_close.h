// The end of an API run: one "run.finished" for each run, and the session's
// row agreeing with it, however the run ends (its own end, a stop,
// shutdown, a store that refuses the write).
#ifndef BRELK_SURFACE_RUN_CLOSE_H_
#define BRELK_SURFACE_RUN_CLOSE_H_

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "log/session_record.h"
#include "surface/live_session.h"
#include "surface/server_state.h"

namespace brelk {

// How a run is closed.
struct RunClose {
  boost::json::object finished;               // the fields of its "run.finished"
  SessionStep step = SessionStep::kRunEnded;  // what the session's state goes through
};

// Closes the run when it is still the session's current one: the session
// takes its end state without a run, and "run.finished" is numbered, kept,
// stored with the session's row in one transaction and broadcast, the last
// also when the write failed. A refused write is kept by the room, which
// tries it again, a little later each time, until the store takes it (or
// shutdown's rewrite writes it with everything else), so the row comes to
// agree with no other write needed. False,
// with nothing emitted, when the run is no longer current: recovery has
// closed it, or a successor runs.
boost::asio::awaitable<bool> close_run(ServerState& state, LiveSession& room, const std::string& run_id,
                                       RunClose close);

// The closes the store refused, once shutdown's rewrite has written them
// with everything else: none is tried again.
void forget_unsaved_closes(LiveSession::State& held);

}  // namespace brelk

#endif  // BRELK_SURFACE_RUN_CLOSE_H_
