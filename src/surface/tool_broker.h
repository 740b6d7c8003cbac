// The client-side tool broker of one API run. When the run's model calls a
// tool that the API client runs itself, the run queues the call here and
// waits. The broker records the request as pending, registers where the
// result is to be delivered, announces the call with "tool.requested" and
// watches it until the result route has taken it or the run has stopped
// waiting; an unanswered request is then marked expired. The result itself
// goes from the route to the run directly.
#ifndef BRELK_SURFACE_TOOL_BROKER_H_
#define BRELK_SURFACE_TOOL_BROKER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/unbounded_queue.h"
#include "runtime/run_inputs.h"
#include "surface/server_state.h"

namespace brelk {

using SurfaceToolQueue = UnboundedQueue<SurfaceToolRequest>;

inline constexpr std::chrono::milliseconds kToolWatchInterval{250};

// "{session_id}/{run_id}/{call_id}", the key of one request everywhere.
std::string tool_action_id(std::string_view session_id, std::string_view run_id,
                           std::string_view call_id);

// What the run hands its client-side calls to.
SurfaceToolSender surface_tool_sender(SurfaceToolQueue::Sender sender);

// One call at a time until the run's queue is closed and empty, or until a
// pending request cannot be stored: then the call at hand is closed without
// a result and every later call of the run finds the queue gone.
boost::asio::awaitable<void> surface_tool_broker(std::shared_ptr<ServerState> state,
                                                 std::shared_ptr<LiveSession> room, std::string run_id,
                                                 SurfaceToolQueue::Receiver calls);

}  // namespace brelk

#endif  // BRELK_SURFACE_TOOL_BROKER_H_
