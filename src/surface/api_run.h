// Runs started through the API. A message applied to an idle session starts
// one: start_api_run registers its handle, counts it and starts its three
// tasks: the client-side tool broker, the run itself (launch_run), and, from
// within the run, the forwarder that emits the agent's events one after
// another. The agent hands its events over without waiting, so the model
// stream never waits for the store: a delta with nothing queued before it
// goes out on the run's own thread, everything else through the forwarder.
#ifndef BRELK_SURFACE_API_RUN_H_
#define BRELK_SURFACE_API_RUN_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/unbounded_queue.h"
#include "base/error.h"
#include "log/attach.h"
#include "log/rec.h"
#include "runtime/agent_event_json.h"
#include "runtime/run_outcome.h"
#include "surface/server_state.h"

namespace brelk {

// What the message route hands over for a message it applied; the session
// is already "running" with `run_id`.
struct ApiRunStart {
  std::string session_id;
  std::string run_id;
  std::string text;
  std::vector<Part> parts;
  std::string surface;
  // The session's own budget and target, in place of the configuration's.
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
  // The session's client-side tool definitions.
  std::vector<boost::json::value> client_tools;
};

// Registers the run's handle in the session's room (replacing one left
// behind), counts the run there and starts the broker and the run; returns
// the registered handle without waiting for the run.
boost::asio::awaitable<RunHandle> start_api_run(ServerState& state, ApiRunStart start);

// The run itself: the `user` record (source "surface"), "run.started", the
// agent with its events forwarded, "assistant.completed" when the run wrote
// a final answer, then its end under the session's own lock: the handle
// dropped, the run closed (close_run; "interrupted" when shutdown stopped
// it) and the messages it never read handed to the next run, or cancelled
// when a stop was asked; after an "ok" run perhaps a self-review. A run that
// cannot start (no writer, its transcript unreadable or unwritable) is
// failed. `counted` keeps it among the active runs until it ends.
boost::asio::awaitable<void> launch_run(std::shared_ptr<ServerState> state,
                                        std::shared_ptr<LiveSession> room, ApiRunStart start,
                                        RunHandle handle, SurfaceToolSender tools,
                                        TaskCount::Entry counted);

using RunEventQueue = UnboundedQueue<ApiEventFields>;

// Emits the queued events in order, each awaited before the next, and
// calls `emitted` after each. Every event is emitted; the result
// is the text of the first failed emit.
boost::asio::awaitable<Status> forward_run_events(std::shared_ptr<ServerState> state,
                                                  std::shared_ptr<LiveSession> room, std::string run_id,
                                                  RunEventQueue::Receiver events,
                                                  std::function<void()> emitted);

// Ends a run that failed before it started: "notice" {text: reason}, then,
// as any run ends, its handle dropped and the run closed, here with
// "run.finished" {status: "error"} and the session "error" (not announced),
// and the messages queued for it handed on.
boost::asio::awaitable<void> fail_run(ServerState& state, LiveSession& room, RunHandle handle,
                                      std::string reason);

// How a run ended as "run.finished" reports it.
struct RunFinish {
  std::string status;                // "ok", "error" or "cancelled"
  std::optional<std::string> error;  // none for "ok"
};

// The outcome in its order of precedence: the forwarder's abnormal end,
// then its first failed emit, then the agent's error ("cancelled" only for
// exactly that text), else ok.
RunFinish run_finish(const std::optional<std::string>& forwarder_crash, const Status& forwarded,
                     const RunOutcome& agent);

// The text of the newest `assistant` record with text and no tool calls
// among those after the first `before_run` + 1 (the transcript before the
// run and the run's own `user` record).
std::optional<std::string> run_final_text(const std::vector<Rec>& records, std::size_t before_run);

}  // namespace brelk

#endif  // BRELK_SURFACE_API_RUN_H_
