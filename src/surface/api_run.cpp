#include "surface/api_run.h"

#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "base/notes.h"
#include "base/time.h"
#include "config/cfg.h"
#include "log/log_read.h"
#include "runtime/agent.h"
#include "runtime/output_sink.h"
#include "runtime/run_startup.h"
#include "surface/auto_review.h"
#include "surface/events.h"
#include "surface/message_routes.h"
#include "surface/run_close.h"
#include "surface/tool_broker.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* kWriterMissing = "session writer missing";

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

 private:
  std::mutex mutex_;
  std::optional<RunEventQueue::Sender> sender_;  // guarded by mutex_
  // Pushed to the queue and not yet emitted.
  std::size_t queued_ = 0;  // guarded by mutex_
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
  Config config = state.config;
  if (start.context_budget) config.context_budget = *start.context_budget;
  if (start.context_target) config.context_target = *start.context_target;
  return config;
}

// How a run that got going is closed: as its outcome says, the session
// back to "idle"; stopped by shutdown, "interrupted", as start-up recovery
// closes a run left going.
RunClose run_close_of(const RunFinish& finish, bool shutting_down) {
  RunClose close;
  if (shutting_down && finish.status == "cancelled") {
    close.finished["status"] = "interrupted";
    close.step = SessionStep::kRunInterrupted;
    return close;
  }
  close.finished["error"] = finish.error ? json::value(*finish.error) : json::value(nullptr);
  close.finished["status"] = finish.status;
  close.step = SessionStep::kRunEnded;
  return close;
}

// Drops the session's handle when it is still that of `run_id`, so a run
// that ends late never takes a newer run's handle with it.
asio::awaitable<void> unregister_run(LiveSession& room, const std::string& run_id) {
  auto held = co_await room.hold();
  if (held->run_of(run_id)) held->run.reset();
}

// The end of a run, under the session's own lock so that no post falls in
// between: the handle dropped, the run closed, and the messages its inbox
// still holds handed on to the next run, or cancelled when a stop was asked
// (by the user, or by shutdown).
asio::awaitable<void> end_run(ServerState& state, LiveSession& room, const RunHandle& handle,
                              RunClose close) {
  auto session_guard = co_await room.operations().lock();
  co_await unregister_run(room, handle.run_id);
  // Unregistered, the inbox gets nothing more: what is left in it was never read.
  std::vector<SteerInput> unread = handle.steer->drain();
  const bool stop_asked = handle.stopped() || state.shutting_down;
  (void)co_await close_run(state, room, handle.run_id, std::move(close));
  if (unread.empty()) co_return;
  if (!stop_asked) {
    co_await start_next_run(state, room, std::move(unread));
    co_return;
  }
  std::vector<std::string> ids;
  for (const SteerInput& input : unread) ids.push_back(input.id);
  (void)co_await cancel_undelivered_messages(state, room, ids);
}

// One event of the agent; a steer input it took is the message's own event.
asio::awaitable<Result<Event>> emit_run_event(ServerState& state, LiveSession& room,
                                              const std::string& run_id, ApiEventFields event) {
  if (event.type == event_type::kMessageApplied) {
    co_return co_await announce_taken_message(state, room, run_id, std::move(event.fields));
  }
  co_return co_await emit_event(state, room, run_id, std::move(event.type), std::move(event.fields));
}

// The records of the session through its writer; none when unreadable.
asio::awaitable<Result<std::vector<Rec>>> writer_records(ServerState& state, const SessionLog& log,
                                                         std::ostream& notices) {
  auto records = co_await run_blocking(
      state.blocking.get(), [&] { return std::optional(load_session_records(log, notices)); });
  co_return std::move(*records);
}

asio::awaitable<void> run_agent_of(std::shared_ptr<ServerState> state, std::shared_ptr<LiveSession> room,
                                   ApiRunStart start, RunHandle handle, SurfaceToolSender tools,
                                   std::shared_ptr<SessionLog> log, std::size_t before_run) {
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

  // What the agent prints goes to the server's standard output; its notices
  // become notice events of the run.
  OutputSink output(OutputSink::stdout_writer(std::cout));
  // A note arrives as the terminal prints it; the event carries the note
  // alone, and each client puts its own prefix.
  OutputSink notes([events](std::string_view line) {
    if (line.starts_with(kNoticePrefix)) line.remove_prefix(kNoticePrefix.size());
    events->push(agent_event_fields(event::Notice{std::string(line)}));
  });
  // The server's model client is built once; a missing key is reported by the run.
  const RunStartup startup{run_config(*state, start), state->model_client, std::nullopt};
  RunInputs inputs = startup.inputs(*log, output, notes);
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
    agent.emplace(RunOutcome::failed(Error(e.what())));
  }
  events->close();
  auto [ec, forwarded] = co_await forwarder->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) forwarded.crash = ec.message();
  const std::optional<std::string> crash =
      forwarded.crash ? std::optional<std::string>("signal relay task failed: " + *forwarded.crash)
                      : std::nullopt;
  const RunFinish finish = run_finish(crash, forwarded.forwarded, *agent);

  NoteStream dropped([](std::string_view) {});
  auto after = co_await writer_records(*state, *log, dropped);
  if (after) {
    if (auto text = run_final_text(*after, before_run)) {
      json::object completed;
      completed["text"] = *text;
      (void)co_await emit_event(*state, *room, start.run_id,
                                std::string(event_type::kAssistantCompleted), std::move(completed));
    }
  }
  co_await end_run(*state, *room, handle, run_close_of(finish, state->shutting_down));

  if (finish.status != "ok") co_return;
  const Config current = reload_config_keeping_overrides(state->config);
  if (current.review_idle_seconds == 0) co_return;
  asio::co_spawn(
      executor,
      auto_review_task(state, start.session_id, current.review_idle_seconds, current.review_min_turns),
      asio::detached);
}

}  // namespace

RunFinish run_finish(const std::optional<std::string>& forwarder_crash, const Status& forwarded,
                     const RunOutcome& agent) {
  if (forwarder_crash) return {"error", *forwarder_crash};
  if (!forwarded) return {"error", forwarded.error().message()};
  if (!agent) {
    const std::string& text = agent.error().message();
    return {text == kCancelledText ? "cancelled" : "error", text};
  }
  return {"ok", std::nullopt};
}

std::optional<std::string> run_final_text(const std::vector<Rec>& records, std::size_t before_run) {
  const std::size_t first = before_run + 1;
  for (std::size_t i = records.size(); i > first; --i) {
    const auto* a = records[i - 1].get_if<Rec::Assistant>();
    if (a && a->text && a->tool_calls.empty()) return *a->text;
  }
  return std::nullopt;
}

asio::awaitable<RunHandle> start_api_run(ServerState& state, ApiRunStart start) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ServerState> shared = state.shared_from_this();
  std::shared_ptr<LiveSession> room = state.sessions.open(start.session_id);
  RunHandle handle;
  handle.run_id = start.run_id;
  // Counted from here to its close, so shutdown waits for all of it.
  TaskCount::Entry counted = state.active_runs.enter();
  {
    auto held = co_await room->hold();
    held->run = handle;
    ++held->runs_started;
  }
  // Shutdown stops the runs it finds registered; one registered after that
  // is stopped here.
  if (state.shutting_down) handle.stop();
  auto [tool_sender, tool_receiver] = SurfaceToolQueue::make();
  asio::co_spawn(executor, surface_tool_broker(shared, room, start.run_id, std::move(tool_receiver)),
                 asio::detached);
  asio::co_spawn(executor,
                 launch_run(shared, std::move(room), std::move(start), handle,
                            surface_tool_sender(std::move(tool_sender)), std::move(counted)),
                 asio::detached);
  co_return handle;
}

asio::awaitable<void> launch_run(std::shared_ptr<ServerState> state, std::shared_ptr<LiveSession> room,
                                 ApiRunStart start, RunHandle handle, SurfaceToolSender tools,
                                 [[maybe_unused]] TaskCount::Entry counted) {
  std::shared_ptr<SessionLog> log;
  {
    auto held = co_await room->hold();
    log = held->writer;
  }
  // Failed outside the session's lock: the run's end takes the session's own lock.
  if (!log) {
    co_await fail_run(*state, *room, std::move(handle), kWriterMissing);
    co_return;
  }

  NoteStream dropped([](std::string_view) {});
  auto before = co_await writer_records(*state, *log, dropped);
  if (!before) {
    co_await fail_run(*state, *room, std::move(handle), before.error().message());
    co_return;
  }
  const std::size_t before_run = before->size();
  before->clear();
  Rec user = Rec::User{unix_now(), start.text, "surface", start.parts};
  Status appended = co_await run_blocking(state->blocking.get(),
                                          [&] { return append_record(*log, user); });
  if (!appended) {
    co_await fail_run(*state, *room, std::move(handle), appended.error().message());
    co_return;
  }
  co_await run_agent_of(std::move(state), std::move(room), std::move(start), std::move(handle),
                        std::move(tools), std::move(log), before_run);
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

asio::awaitable<void> fail_run(ServerState& state, LiveSession& room, RunHandle handle,
                               std::string reason) {
  json::object notice;
  notice["text"] = reason;
  (void)co_await emit_event(state, room, handle.run_id, std::string(event_type::kNotice),
                            std::move(notice));
  RunClose close;
  close.finished["status"] = "error";
  close.step = SessionStep::kRunFailed;
  close.announce = false;
  co_await end_run(state, room, handle, std::move(close));
}

}  // namespace brelk
