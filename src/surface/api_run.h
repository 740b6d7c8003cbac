// One run started through the API, from its `user` record to its outcome:
// the client-side tool broker's queue is given to it, and, from within the
// run, a forwarder emits the agent's events one after another. The agent
// hands its events over without waiting, so the model stream never waits
// for the store: a delta with nothing queued before it goes out on the
// run's own thread, everything else through the forwarder. How the run is
// started, stopped and closed is the session's (session_runs.h).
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
  // The message that starts the run, named in its `user` record.
  std::string message_id;
  std::string command_id;
  std::string text;
  std::vector<Part> parts;
  std::string surface;
  // The session's own budget and target, in place of the configuration's.
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
  // The session's client-side tool definitions.
  std::vector<boost::json::value> client_tools;
};

// How a run ended: on its own (ok or error), stopped (cancelled), or before
// it got going (not started: no writer, its transcript unreadable or
// unwritable). `error` is none for ok.
struct ApiRunEnd {
  enum class Kind { kOk, kError, kCancelled, kNotStarted };
  Kind kind = Kind::kOk;
  std::optional<std::string> error;
  bool operator==(const ApiRunEnd&) const = default;
};

// The run itself: the `user` record (source "surface"), "run.started", the
// agent with its events forwarded, and "assistant.completed" when the run
// wrote a final answer. Returns how it ended; a run that cannot start emits
// nothing. The run's close is its caller's.
boost::asio::awaitable<ApiRunEnd> launch_run(std::shared_ptr<ServerState> state,
                                             std::shared_ptr<LiveSession> room, const ApiRunStart& start,
                                             const RunHandle& handle, SurfaceToolSender tools);

using RunEventQueue = UnboundedQueue<ApiEventFields>;

// Emits the queued events in order, each awaited before the next, and
// calls `emitted` after each. Every event is emitted; the result
// is the text of the first failed emit.
boost::asio::awaitable<Status> forward_run_events(std::shared_ptr<ServerState> state,
                                                  std::shared_ptr<LiveSession> room, std::string run_id,
                                                  RunEventQueue::Receiver events,
                                                  std::function<void()> emitted);

// The outcome in its order of precedence: the forwarder's abnormal end
// (`forwarder_crash`: what ended it), then its first failed emit, then the
// agent's error (cancelled when the agent says it was stopped), else ok.
ApiRunEnd run_end(const std::optional<std::string>& forwarder_crash, const Status& forwarded,
                  const RunOutcome& agent);

}  // namespace brelk

#endif  // BRELK_SURFACE_API_RUN_H_
