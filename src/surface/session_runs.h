// The life of a session's API runs, with one owner: a run starts for a
// message applied to an idle session, takes the messages posted while it
// goes, is stopped on request or by shutdown, may fail before it gets
// going, and ends with one close (whose store write the room retries until
// it goes in); what it left unread then starts the next run, or is
// cancelled when a stop was asked. The message and stop routes only call in.
#ifndef BRELK_SURFACE_SESSION_RUNS_H_
#define BRELK_SURFACE_SESSION_RUNS_H_

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "log/attach.h"
#include "store/store_records.h"
#include "surface/api_run.h"
#include "surface/live_session.h"
#include "surface/run_close.h"
#include "surface/server_state.h"

namespace brelk {

// How a run that ended as `end` is closed: its "run.finished" and the step
// of its session. As the outcome says, the session back to "idle" (a stop
// the user asked for: "cancelled" with the error "cancelled"); one that never
// started leaves the session "error" with no error text in its end (the
// reason went out as a notice); stopped once shutdown began, "interrupted",
// as start-up recovery closes a run left going.
RunClose run_close_of(const ApiRunEnd& end, bool shutting_down);

// The session turns "running" with the run `run_id`: a message applied to
// it while idle, or the next run taking what the last one left.
void turn_running(Session& session, const std::string& run_id);

// Registers the run's handle in the session's room (replacing one left
// behind), counts the run there, starts the broker and the run, and returns
// the registered handle without waiting for the run. The run ends as its
// outcome says (see end_run); after an ok run perhaps a self-review.
boost::asio::awaitable<RunHandle> start_api_run(ServerState& state, ApiRunStart start);

// Starts the run of a message just applied (the session is "running" with
// the message's run id), with the session's budgets and a copy of its
// client-side tools. A stop that came between the session turning
// "running" and the run's registration found nothing to signal: the run is
// stopped now instead.
boost::asio::awaitable<void> begin_run(ServerState& state, LiveSession& room, const Message& message,
                                       std::vector<Part> parts);

// Hands an accepted message to the session's run `run_id`; false when no
// run of that id takes messages any more.
boost::asio::awaitable<bool> steer_run(LiveSession& room, const std::optional<std::string>& run_id,
                                       SteerInput input);

// Messages stored `accepted` that the run they were meant for ended without
// taking (or that found it gone), in posting order, go to the session's
// next run: a run going and registered takes them in its inbox; otherwise
// the first starts one (`applied`, a new run id, "message.applied") and the
// rest wait in that run's inbox, tagged with its id. Those a stop has
// cancelled meanwhile stay cancelled. The caller holds the session's
// operations lock, so no post comes in between.
boost::asio::awaitable<void> start_next_run(ServerState& state, LiveSession& room,
                                            std::vector<SteerInput> waiting);

// Why a stop was refused.
enum class StopRefusal { kNoSession, kNotCurrent };

// Asks the session's run `run_id` to stop: the session turns "stopping",
// the messages of that run still queued are cancelled, the row is saved (a
// refusal of the store changes nothing: the run's close writes it again),
// "session.updated" goes out, and the run's cancel flag is raised without
// waiting for it. Returns the record as it now stands.
boost::asio::awaitable<std::variant<Session, StopRefusal>> stop_session_run(ServerState& state,
                                                                            LiveSession& room,
                                                                            const std::string& run_id);

// Shutdown: every registered run is asked to stop (each then closes itself
// "interrupted").
boost::asio::awaitable<void> stop_every_run(ServerState& state);

// Raises the cancel flag of a run registered just now when a stop for it
// came in before it was registered (and so found nothing to signal).
boost::asio::awaitable<void> stop_if_stopping(LiveSession& room, const RunHandle& handle);

// The end of a run, under the session's operations lock so that no post
// falls in between: the handle dropped, the run closed with its
// "run.finished" and the session's state (not started: a "notice" with the
// reason first, the session "error"; stopped by shutdown: "interrupted"),
// and the messages its inbox still holds handed to the next run, or
// cancelled when a stop was asked.
boost::asio::awaitable<void> end_run(ServerState& state, LiveSession& room, const RunHandle& handle,
                                     ApiRunEnd end);

}  // namespace brelk

#endif  // BRELK_SURFACE_SESSION_RUNS_H_
