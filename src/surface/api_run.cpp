#include "surface/api_run.h"

#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "base/notes.h"
#include "base/time.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/descriptor_shortage.h"
#include "platform/fs.h"
#include "platform/heap.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "runtime/run_startup.h"
#include "surface/events.h"
#include "surface/idle_writers.h"
#include "surface/session_messages.h"
#include "surface/tool_broker.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* kWriterMissing = "session writer missing";

// A run whose deltas carried this much text gives the heap it freed back
// when it ends; smaller ones leave that to the allocator.
constexpr std::size_t kLargeRunBytes = 1024 * 1024;

// The run's end of its events, called on the run's own thread. A delta
// that finds nothing queued before it is emitted right there, with no
// hand-off to the forwarder (try_emit_delta); every other event, and a
// delta that cannot go at once, is queued, and so is every delta after it
// until the forwarder has emitted what the queue held, so the events keep
// their order. The run closes it once the agent has returned, so the
// forwarder ends after the last event whatever copies of the sink the agent
// kept.
class RunEventSender {
 public:
  RunEventSender(RunEventQueue::Sender sender, std::shared_ptr<ServerState> state,
                 std::shared_ptr<LiveSession> room, asio::any_io_executor executor, std::string run_id)
      : sender_(std::move(sender)),
        state_(std::move(state)),
        room_(std::move(room)),
        executor_(std::move(executor)),
        run_id_(std::move(run_id)) {}

  void push(ApiEventFields event) {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    if (event.type == event_type::kAssistantDelta) {
      const json::value* text = event.fields.if_contains("text");
      if (text && text->is_string()) streamed_ += text->as_string().size();
    }
    if (queued_ == 0 && event.type == event_type::kAssistantDelta &&
        try_emit_delta(*state_, *room_, executor_, run_id_, event.fields)) {
      return;
    }
    ++queued_;
    sender_->push(std::move(event));
  }
  // The forwarder has emitted one queued event.
  void emitted() {
    std::lock_guard lock(mutex_);
    --queued_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  // The bytes of the deltas' texts so far.
  std::size_t streamed() {
    std::lock_guard lock(mutex_);
    return streamed_;
  }

 private:
  std::mutex mutex_;
  std::optional<RunEventQueue::Sender> sender_;  // guarded by mutex_
  // Pushed to the queue and not yet emitted.
  std::size_t queued_ = 0;    // guarded by mutex_
  std::size_t streamed_ = 0;  // guarded by mutex_
  const std::shared_ptr<ServerState> state_;
  const std::shared_ptr<LiveSession> room_;
  const asio::any_io_executor executor_;
  const std::optional<std::string> run_id_;
};

// What the forwarder task left behind: its result, or the text of the
// exception that ended it.
struct ForwarderEnd {
  std::optional<std::string> crash;
  Status forwarded;
};
using ForwarderChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, ForwarderEnd)>;

std::shared_ptr<ForwarderChannel> start_run_event_forwarder(const asio::any_io_executor& executor,
                                                            std::shared_ptr<ServerState> state,
                                                            std::shared_ptr<LiveSession> room,
                                                            const ApiRunStart& start,
                                                            RunEventQueue::Receiver events,
                                                            std::function<void()> emitted) {
  auto done = std::make_shared<ForwarderChannel>(executor, 1);
  asio::co_spawn(executor,
                 forward_run_events(std::move(state), std::move(room), start.run_id, std::move(events),
                                    std::move(emitted)),
                 [done](std::exception_ptr e, Status forwarded) {
                   ForwarderEnd end;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       end.crash = ex.what();
                     } catch (...) {
                       end.crash = "unknown exception";
                     }
                   } else {
                     end.forwarded = std::move(forwarded);
                   }
                   done->try_send(boost::system::error_code{}, std::move(end));
                 });
  return done;
}

Config run_config(const ServerState& state, const ApiRunStart& start) {
  Config config = state.config.loaded();
  if (start.context_budget) config.context_budget = *start.context_budget;
  if (start.context_target) config.context_target = *start.context_target;
  return config;
}

// One event of the agent; a steer input it took is the message's own event.
asio::awaitable<Result<Event>> emit_run_event(ServerState& state, LiveSession& room,
                                              const std::string& run_id, ApiEventFields event) {
  if (event.type == event_type::kMessageApplied) {
    co_return co_await announce_taken_message(state, room, run_id, std::move(event.fields));
  }
  co_return co_await emit_event(state, room, run_id, std::move(event.type), std::move(event.fields));
}

asio::awaitable<ApiRunEnd> run_agent_of(std::shared_ptr<ServerState> state,
                                        std::shared_ptr<LiveSession> room, const ApiRunStart& start,
                                        const RunHandle& handle, SurfaceToolSender tools,
                                        std::shared_ptr<SessionLog> log) {
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = RunEventQueue::make();
  auto events = std::make_shared<RunEventSender>(std::move(sender), state, room, executor, start.run_id);
  // Weak: the forwarder must not keep the queue's sender, or a run that
  // ends before it closes the queue would leave the forwarder waiting.
  auto forwarder = start_run_event_forwarder(executor, state, room, start, std::move(receiver),
                                             [weak = std::weak_ptr<RunEventSender>(events)] {
                                               if (auto live = weak.lock()) live->emitted();
                                             });
  (void)co_await emit_event(*state, *room, start.run_id, std::string(event_type::kRunStarted),
                            json::object{});

  // What the agent prints and its notes go to the server's standard output:
  // the run's events carry what clients draw, never its notes.
  OutputSink output(OutputSink::stdout_writer(std::cout));
  // The server's model client is built once; a missing key is reported by the run.
  const RunStartup startup{run_config(*state, start), state->model_client, std::nullopt};
  RunInputs inputs = startup.inputs(*log, output, output);
  // Each turn reloads the server's configuration in force, sharing its life.
  inputs.config_in_force = std::shared_ptr<ConfigInForce>(state, &state->config);
  inputs.images = state->images;
  inputs.events = [events](AgentEvent e) { events->push(agent_event_fields(std::move(e))); };
  inputs.client_tools = start.client_tools;
  inputs.cancel = handle.cancel_flag();
  inputs.steer = handle.steer;
  inputs.surface = start.surface;
  inputs.broker = std::move(tools);
  inputs.surface_tool_deadline = state->surface_tool_deadline;

  std::optional<RunOutcome> agent;
  try {
    agent.emplace(co_await run_agent_session(std::move(inputs)));
  } catch (const std::exception& e) {
    agent.emplace(RunOutcome::failed(error_of_exception(e)));
  }
  events->close();
  auto [ec, forwarded] = co_await forwarder->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) forwarded.crash = ec.message();
  const ApiRunEnd end = run_end(forwarded.crash, forwarded.forwarded, *agent);

  if (std::optional<std::string> text = agent->take_answer()) {
    json::object completed;
    completed["text"] = *text;
    text.reset();  // the event's copy is the one kept
    (void)co_await emit_event(*state, *room, start.run_id, std::string(event_type::kAssistantCompleted),
                              std::move(completed));
  }
  // What a large answer's streaming took (its copies are gone now) goes
  // back to the system, off the serving threads.
  if (events->streamed() >= kLargeRunBytes)
    co_await run_blocking(state->blocking.get(), release_free_heap);
  co_return end;
}

}  // namespace

ApiRunEnd run_end(const std::optional<std::string>& forwarder_crash, const Status& forwarded,
                  const RunOutcome& agent) {
  if (forwarder_crash) return {ApiRunEnd::Kind::kError, "signal relay task failed: " + *forwarder_crash};
  if (!forwarded) return {ApiRunEnd::Kind::kError, forwarded.error().message()};
  if (!agent) {
    const Error& error = agent.error();
    return {error.is_cancelled() ? ApiRunEnd::Kind::kCancelled : ApiRunEnd::Kind::kError,
            error.message()};
  }
  return {ApiRunEnd::Kind::kOk, std::nullopt};
}

asio::awaitable<ApiRunEnd> launch_run(std::shared_ptr<ServerState> state,
                                      std::shared_ptr<LiveSession> room, const ApiRunStart& start,
                                      const RunHandle& handle, SurfaceToolSender tools) {
  // A writer let go while the session was idle, or dropped for a
  // transcript replaced under it, is opened again for the next run; a
  // transcript that is gone is not made anew.
  bool held_open = false;
  {
    auto held = co_await room->hold();
    held_open = held->writer != nullptr;
  }
  if (!held_open) {
    const std::filesystem::path transcript = transcript_path(
        std::filesystem::path(state->config.loaded().sessions_dir), room->id());
    const bool exists = co_await run_blocking(state->blocking.get(),
                                              [&] { return path_is_file(transcript); });
    if (!exists) co_return ApiRunEnd{ApiRunEnd::Kind::kNotStarted, std::string(kWriterMissing)};
  }
  auto writer = co_await session_writer(*state, *room);
  if (!writer) co_return ApiRunEnd{ApiRunEnd::Kind::kNotStarted, writer.error().message()};
  std::shared_ptr<SessionLog> log = std::move(*writer);

  Rec::User taken{unix_now(), start.text, "surface", start.parts};
  if (!start.message_id.empty()) taken.message_id = start.message_id;
  if (!start.command_id.empty()) taken.command_id = start.command_id;
  Rec user = std::move(taken);
  Status appended = co_await run_blocking(state->blocking.get(),
                                          [&] { return append_record(*log, user); });
  if (!appended) co_return ApiRunEnd{ApiRunEnd::Kind::kNotStarted, appended.error().message()};
  co_return co_await run_agent_of(std::move(state), std::move(room), start, handle, std::move(tools),
                                  std::move(log));
}

asio::awaitable<Status> forward_run_events(std::shared_ptr<ServerState> state,
                                           std::shared_ptr<LiveSession> room, std::string run_id,
                                           RunEventQueue::Receiver events,
                                           std::function<void()> emitted) {
  std::optional<Error> first_failure;
  for (;;) {
    std::optional<ApiEventFields> next = co_await events.pop();
    if (!next) break;
    auto event = co_await emit_run_event(*state, *room, run_id, std::move(*next));
    if (!event && !first_failure) first_failure = event.error();
    emitted();
  }
  if (first_failure) co_return Status(std::move(*first_failure));
  co_return Status();
}

}  // namespace brelk
