#include "surface/session_runs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "config/cfg.h"
#include "platform/descriptor_shortage.h"
#include "platform/random.h"
#include "surface/auto_review.h"
#include "surface/events.h"
#include "surface/run_close.h"
#include "surface/session_messages.h"
#include "surface/tool_broker.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
namespace asio = boost::asio;
namespace json = boost::json;

std::string_view finished_status(ApiRunEnd::Kind kind) {
  switch (kind) {
    case ApiRunEnd::Kind::kOk:
      return "ok";
    case ApiRunEnd::Kind::kCancelled:
      return "cancelled";
    case ApiRunEnd::Kind::kError:
    case ApiRunEnd::Kind::kNotStarted:
      break;
  }
  return "error";
}

// Drops the session's handle when it is still that of `run_id`, so a run
// that ends late never takes a newer run's handle with it.
awaitable<void> unregister_run(LiveSession& room, const std::string& run_id) {
  auto held = co_await room.hold();
  if (held->run_of(run_id)) held->run.reset();
}

// The whole life of one run after its registration: the run, its end, and
// after an ok run perhaps a self-review. `counted` keeps it among the
// active runs until its close is done.
awaitable<void> run_life(std::shared_ptr<ServerState> state, std::shared_ptr<LiveSession> room,
                         ApiRunStart start, RunHandle handle, SurfaceToolSender tools,
                         [[maybe_unused]] TaskCount::Entry counted) {
  // Whatever ends the run, its end is told: an exception that escaped
  // would leave the session "running" for ever.
  ApiRunEnd end;
  try {
    end = co_await launch_run(state, room, start, handle, std::move(tools));
  } catch (const std::exception& e) {
    end = ApiRunEnd{ApiRunEnd::Kind::kError, error_of_exception(e).message()};
  }
  const bool ok = end.kind == ApiRunEnd::Kind::kOk;
  co_await end_run(*state, *room, handle, std::move(end));
  if (!ok) co_return;
  // The settings routes may have changed the file since the run started.
  const ConfigSnapshot current = co_await run_blocking(state->blocking.get(),
                                                       [&] { return state->config.reload(); });
  if (current->review_idle_seconds == 0) co_return;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      auto_review_task(state, start.session_id, current->review_idle_seconds, current->review_min_turns),
      asio::detached);
}

// A writer whose transcript was renamed over, deleted or added to by hand
// under it writes no more; dropped, so the session's next run opens (and
// checks) what the path now names. One that still writes was used until
// now: its idle time starts here.
awaitable<void> settle_writer(ServerState& state, LiveSession& room) {
  std::shared_ptr<SessionLog> gone;
  {
    auto held = co_await room.hold();
    if (held->writer && held->writer->detached()) {
      gone = std::move(held->writer);
      state.writers.forget(room.id());
    } else if (held->writer) {
      state.writers.used(room.shared_from_this(), WriterTable::Clock::now());
    }
  }
  if (gone) co_await run_blocking(state.blocking.get(), [&] { gone.reset(); });
}

bool is_waiting(const std::vector<SteerInput>& waiting, const std::string& message_id) {
  return std::any_of(waiting.begin(), waiting.end(),
                     [&](const SteerInput& input) { return input.id == message_id; });
}

}  // namespace

RunClose run_close_of(const ApiRunEnd& end, bool shutting_down) {
  RunClose close;
  if (end.kind == ApiRunEnd::Kind::kNotStarted) {
    close.finished["status"] = finished_status(end.kind);
    close.step = SessionStep::kRunFailed;
    return close;
  }
  if (shutting_down && end.kind == ApiRunEnd::Kind::kCancelled) {
    close.finished["status"] = "interrupted";
    close.step = SessionStep::kRunInterrupted;
    return close;
  }
  close.finished["error"] = end.error ? json::value(*end.error) : json::value(nullptr);
  close.finished["status"] = finished_status(end.kind);
  close.step = SessionStep::kRunEnded;
  return close;
}

void turn_running(Session& session, const std::string& run_id) {
  session.state = session_state_after(session.state, SessionStep::kRunStarted);
  session.run_id = run_id;
}

awaitable<RunHandle> start_api_run(ServerState& state, ApiRunStart start) {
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
                 run_life(shared, std::move(room), std::move(start), handle,
                          surface_tool_sender(std::move(tool_sender)), std::move(counted)),
                 asio::detached);
  co_return handle;
}

awaitable<void> end_run(ServerState& state, LiveSession& room, const RunHandle& handle, ApiRunEnd end) {
  if (end.kind == ApiRunEnd::Kind::kNotStarted) {
    json::object notice;
    notice["text"] = end.error.value_or("");
    (void)co_await emit_event(state, room, handle.run_id, std::string(event_type::kNotice),
                              std::move(notice));
  }
  auto session_guard = co_await room.operations().lock();
  co_await unregister_run(room, handle.run_id);
  // Unregistered, the inbox gets nothing more: what is left in it was never read.
  std::vector<SteerInput> unread = handle.steer->drain();
  const bool stop_asked = handle.stopped() || state.shutting_down;
  (void)co_await close_run(state, room, handle.run_id, run_close_of(end, state.shutting_down));
  co_await settle_writer(state, room);
  if (unread.empty()) co_return;
  if (!stop_asked) {
    co_await start_next_run(state, room, std::move(unread));
    co_return;
  }
  std::vector<std::string> ids;
  for (const SteerInput& input : unread) ids.push_back(input.id);
  (void)co_await cancel_undelivered_messages(state, room, ids);
}

awaitable<void> begin_run(ServerState& state, LiveSession& room, const Message& message,
                          std::vector<Part> parts) {
  ApiRunStart start;
  start.session_id = room.id();
  start.run_id = *message.run_id;
  start.message_id = message.id;
  start.command_id = message.command_id;
  start.text = message.text;
  start.parts = std::move(parts);
  {
    auto held = co_await room.hold();
    if (held->record) {
      start.surface = held->record->surface;
      start.context_budget = held->record->context_budget;
      start.context_target = held->record->context_target;
    }
    if (held->tools) start.client_tools = *held->tools;
  }
  RunHandle handle = co_await start_api_run(state, std::move(start));
  co_await stop_if_stopping(room, handle);
}

awaitable<bool> steer_run(LiveSession& room, const std::optional<std::string>& run_id,
                          SteerInput input) {
  auto held = co_await room.hold();
  const RunHandle* run = run_id ? held->run_of(*run_id) : nullptr;
  if (!run) co_return false;
  run->steer->push(std::move(input));
  co_return true;
}

awaitable<void> start_next_run(ServerState& state, LiveSession& room, std::vector<SteerInput> waiting) {
  std::optional<Message> first;
  std::string run_id;
  {
    auto held = co_await room.hold();
    if (!held->record) co_return;
    // A stop may have cancelled some of them meanwhile.
    std::erase_if(waiting, [&](const SteerInput& input) {
      return std::none_of(held->messages.begin(), held->messages.end(), [&](const Message& m) {
        return m.id == input.id && m.state == MessageState::kAccepted;
      });
    });
    if (waiting.empty()) co_return;
    Session& session = *held->record;
    const RunHandle* registered = session.run_id ? held->run_of(*session.run_id) : nullptr;
    const bool joins = is_run_going(session.state) && registered;
    run_id = joins ? registered->run_id : new_uuid_v4().hyphenated();
    for (Message& m : held->messages) {
      if (!is_waiting(waiting, m.id)) continue;
      m.run_id = run_id;
      if (!joins && m.id == waiting.front().id) {
        m.state = message_state_after(m.state, MessageStep::kTakenByNextRun);
        first = m;
      }
    }
    if (!joins) turn_running(session, run_id);
    // Nobody to refuse: a failed save leaves memory ahead, and the run's
    // close writes the session's row again.
    (void)co_await save_messages(state, room, *held);
    if (!joins) publish_session_updated(state, session);
  }
  auto rest = waiting.begin();
  if (first) {
    json::object fields = message_fields(*first);
    co_await emit_event(state, room, run_id, std::string(event_type::kMessageApplied),
                        std::move(fields));
    co_await begin_run(state, room, *first, std::move(rest->parts));
    ++rest;
  }
  const std::optional<std::string> target = run_id;
  for (; rest != waiting.end(); ++rest) {
    (void)co_await steer_run(room, target, std::move(*rest));
  }
}

awaitable<std::variant<Session, StopRefusal>> stop_session_run(ServerState& state, LiveSession& room,
                                                               const std::string& run_id) {
  Session stopping;
  {
    auto held = co_await room.hold();
    if (!held->record) co_return StopRefusal::kNoSession;
    Session& record = *held->record;
    if (record.run_id != run_id) co_return StopRefusal::kNotCurrent;
    record.state = session_state_after(record.state, SessionStep::kStopAsked);
    stopping = record;
    for (Message& m : held->messages) {
      if (m.run_id == run_id) m.state = message_state_after(m.state, MessageStep::kCancelled);
    }
    // The stop stands even when the store refuses it: the run ends either way
    // and its end writes the session's row again.
    (void)co_await save_messages(state, room, *held);
  }
  // Announced before the run hears of it, so its end is announced after.
  publish_session_updated(state, stopping);
  {
    // Only the named run: one that ended meanwhile may already have a
    // successor registered, which this stop must not reach. A run not
    // registered yet is stopped by its start, which finds "stopping".
    auto held = co_await room.hold();
    if (const RunHandle* run = held->run_of(run_id)) run->stop();
  }
  co_return stopping;
}

awaitable<void> stop_every_run(ServerState& state) {
  for (const std::shared_ptr<LiveSession>& room : state.sessions.all()) {
    auto held = co_await room->hold();
    if (held->run) held->run->stop();
  }
}

awaitable<void> stop_if_stopping(LiveSession& room, const RunHandle& handle) {
  auto held = co_await room.hold();
  const std::optional<Session>& record = held->record;
  if (record && record->state == SessionState::kStopping && record->run_id == handle.run_id)
    handle.stop();
}

}  // namespace brelk
