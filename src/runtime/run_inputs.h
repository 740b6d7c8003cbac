// What one run of a session is given by whoever starts it, and the small
// channels it shares with that caller: the cancellation flag, the steer
// inbox and the client-side tool broker. The caller keeps the shared parts
// alive for the whole run; the run only borrows them.
#ifndef BRELK_RUNTIME_RUN_INPUTS_H_
#define BRELK_RUNTIME_RUN_INPUTS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/cancel_flag.h"
#include "config/config.h"
#include "config/config_in_force.h"
#include "log/attach.h"
#include "log/log.h"
#include "model/attachment_content.h"
#include "model/llm.h"
#include "runtime/output_sink.h"
#include "runtime/run_events.h"
#include "runtime/run_outcome.h"
#include "tools/registry.h"

namespace brelk {

struct SteerInput {
  std::string text;
  std::vector<Part> parts;
  // The sender's name for the input (the API's message id), so it can tell
  // which inputs a run left unread, and the client's command that posted
  // it; the run only names both in the input's `user` record.
  std::string id;
  std::string command_id;
};

// Messages posted to a session while its run is active. Thread-safe.
class SteerInbox {
 public:
  void push(SteerInput input);
  // Everything waiting, in arrival order; never blocks for long.
  std::vector<SteerInput> drain();
  // Inputs drained and not taken after all (their record could not be
  // written) go back before everything waiting, in their order, so the
  // run's end finds them unread.
  void put_back(std::vector<SteerInput> inputs);

 private:
  std::mutex mutex_;
  std::deque<SteerInput> items_;  // guarded by mutex_
};

struct SurfaceToolReply {
  std::string text;
  std::int32_t exit = 0;
};

// The one-shot reply channel of one client-side tool call. The broker sends
// or closes; the waiting run takes the reply or gives up. Thread-safe.
class SurfaceToolReplySlot {
 public:
  // False when the waiter gave up or a reply was already sent.
  bool send(SurfaceToolReply reply);
  // The broker drops its end without a reply.
  void close();

  std::optional<SurfaceToolReply> take();
  bool closed() const;
  // Completes once a reply was sent or the broker closed its end.
  boost::asio::awaitable<void> wait() const { return settled_.wait(); }
  // The waiter drops its end (deadline or cancellation).
  void abandon();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SurfaceToolReply> reply_;  // guarded by mutex_
  bool closed_ = false;                    // guarded by mutex_
  bool abandoned_ = false;                 // guarded by mutex_
  CancelFlag settled_;                     // raised by send and close
};

struct SurfaceToolRequest {
  std::string call_id;
  std::string name;
  std::string args;
  std::shared_ptr<SurfaceToolReplySlot> reply;
};

// Hands a request to the broker; false when the broker's queue is closed.
using SurfaceToolSender = std::function<bool(SurfaceToolRequest)>;

inline constexpr std::chrono::seconds kSurfaceToolDeadline{60};

// What a run prepares once before its first turn (prepare_run_tools): the
// tool registry, the tool list sent with every model request and the tool
// search path every process of the run gets.
struct RunTools {
  std::vector<ToolEntry> registry;  // in registry order
  // `run`, `ctx`, the registry tools, then the run's client-side tools.
  std::vector<boost::json::value> definitions;
  // None when no directory could be named: processes keep the core's PATH.
  std::optional<std::string> search_path;
};

struct RunInputs {
  SessionLog* log = nullptr;
  Config config;
  // What each turn re-reads the file through (for_run with `config`); a run
  // without one makes its own from `config`.
  std::shared_ptr<ConfigInForce> config_in_force;
  // The images the run's projections read, shared with whatever outlives the
  // run (the server); a run without one makes its own.
  std::shared_ptr<AttachmentImageCache> images;
  const LlmClient* client = nullptr;
  OutputSink* output = nullptr;
  // Where the run's notices go, one line each ("[brelk] …", "[log] …"):
  // memory, tool setup, retries, skipped transcript lines. The command line
  // writes them to standard error; dropped when not given.
  OutputSink* notes = nullptr;
  // Prepared before the run (the start-up helper); the run prepares them
  // itself when not given. The client-side tools are added to either.
  std::optional<RunTools> tools;
  EventSink events = drop_events();
  std::vector<boost::json::value> client_tools;  // definitions run by the API client
  // Raised by the caller, who holds it writable, to stop the run; the run
  // only reads and awaits it. Empty: the run cannot be stopped.
  std::shared_ptr<const CancelFlag> cancel;
  std::shared_ptr<SteerInbox> steer;
  std::optional<std::string> surface;
  SurfaceToolSender broker;  // empty: no broker
  // How long a client-side call waits for its result, counted once queued.
  std::chrono::milliseconds surface_tool_deadline = kSurfaceToolDeadline;
  // Called by run_agent_session after the loop and before its `done`
  // record, with the loop's outcome.
  std::function<void(const RunOutcome&)> before_done;
  // False: a run stopped by `cancel` ends without its `done` record, as if
  // it had been dropped where it stood.
  bool done_when_cancelled = true;
};

}  // namespace brelk

#endif  // BRELK_RUNTIME_RUN_INPUTS_H_
