/*
 * Waits out a session's idle time, gives up if the session has moved on or gained too few turns,
 * and otherwise records the count, writes the marker and starts the review process. The session's
 * state is held only for short stretches and is free during the sleep, so it is read afresh
 * afterwards. A failed marker only causes a notice, while a failed start ends the task. A detached
 * coroutine outlives the task to collect the child.
 */
#include "surface/auto_review.h"

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "async/blocking.h"
#include "base/notes.h"
#include "config/locations.h"
#include "log/log.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/child_exit.h"
#include "platform/fs.h"
#include "runtime/review_launch.h"
#include "store/store_write.h"
#include "surface/events.h"

namespace brelk {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

asio::awaitable<std::uint64_t> run_count(LiveSession& room) {
  auto held = co_await room.hold();
  co_return held->runs_started;
}

asio::awaitable<void> notice(ServerState& state, LiveSession& room, std::string text) {
  json::object fields;
  fields["text"] = text;
  (void)co_await emit_event(state, room, std::nullopt, std::string(event_type::kNotice),
                            std::move(fields));
}

// The marker through the server's own writer when it holds one, else
// through the transcript opened for this one record; nothing when there is
// no transcript. The session's lock keeps a writer of this server from
// being registered meanwhile.
asio::awaitable<Status> append_review_marker(ServerState& state, LiveSession& room,
                                             const std::filesystem::path& transcript,
                                             const Rec& marker) {
  auto held = co_await room.hold();
  std::shared_ptr<SessionLog> writer = held->writer;
  const std::string& session_id = room.id();
  const std::filesystem::path sessions_dir(state.config.loaded().sessions_dir);
  co_return co_await run_blocking(state.blocking.get(), [&]() -> Status {
    if (writer) return append_record(*writer, marker);
    // A missing transcript counts as success, so the caller sends no notice about it.
    if (!path_is_file(transcript)) return {};
    auto opened = open_session_log(sessions_dir, session_id, "", std::nullopt);
    if (!opened) return opened.take_error();
    return append_record(**opened, marker);
  });
}

Result<ReviewLauncher> review_launcher(const ServerState& state) {
  if (state.review_launcher) return *state.review_launcher;
  auto launcher = current_review_launcher();
  // The child gets the server's own configuration file, so both read the same settings. A launcher
  // already set in the state is used as it stands.
  if (launcher && state.config.loaded().path) launcher->config_file = *state.config.loaded().path;
  return launcher;
}

// Ends the review child's zombie once it exits, by its own pid.
asio::awaitable<void> reap_review_child(int pid) {
  auto fd = open_child_exit_fd(pid);
  // With no descriptor there is nothing to wait on, so a single try is made at once.
  if (!fd) {
    reap_child_if_exited(pid);
    co_return;
  }
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, *fd);
  // The error comes back as a value, because an exception would have no caller to catch it in a
  // detached coroutine.
  auto [ec] = co_await exited.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::as_tuple(asio::use_awaitable));
  if (!ec) reap_child_if_exited(pid);
}

}  // namespace

bool review_due(std::uint64_t turns, std::int64_t last, std::uint64_t min_turns) {
  if (min_turns == 0 || turns < min_turns) return false;
  // A negative count is taken as 0, since the cast would turn it into a huge number.
  const std::uint64_t reviewed = last > 0 ? static_cast<std::uint64_t>(last) : 0;
  // A transcript can have fewer turns than at the last review. With 45 turns now and 60 then, the
  // plain unsigned difference would wrap round to a huge gain; here it is 0.
  const std::uint64_t gained = turns > reviewed ? turns - reviewed : 0;
  return gained >= min_turns;
}

asio::awaitable<void> auto_review_task(std::shared_ptr<ServerState> state, std::string session_id,
                                       std::uint64_t idle_seconds, std::uint64_t min_turns) {
  std::shared_ptr<LiveSession> room = state->sessions.open(session_id);
  if (!room) co_return;
  const std::uint64_t runs_before = co_await run_count(*room);
  {
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::seconds(idle_seconds));
    co_await idle.async_wait(asio::use_awaitable);
  }
  // The counter is compared, not the state: a run that started and ended during the sleep leaves
  // the session idle again, and only the count shows it.
  if (co_await run_count(*room) != runs_before) co_return;
  {
    auto held = co_await room->hold();
    // A session without a record in memory passes, as its transcript may still hold turns to
    // review.
    if (held->record && held->record->state != SessionState::kIdle) co_return;
  }

  const std::filesystem::path sessions_dir(state->config.loaded().sessions_dir);
  const std::filesystem::path transcript = transcript_path(sessions_dir, session_id);
  const std::uint64_t turns = co_await run_blocking(state->blocking.get(), [&]() -> std::uint64_t {
    NoteStream dropped([](std::string_view) {});
    auto records = read_log_lines(transcript, dropped);
    // An unreadable transcript gives 0 turns, which review_due refuses for any minimum.
    return records ? count_turns(*records) : 0;
  });
  {
    // Recorded first, so a marker or start that fails is not tried again
    // for the same turns.
    auto held = co_await room->hold();
    // The check and the new count share one hold, so of two tasks that wake for the same turns the
    // second finds a gain of 0 and stops.
    if (!review_due(turns, held->reviewed_turns.value_or(0), min_turns)) co_return;
    held->reviewed_turns = static_cast<std::int64_t>(turns);
    (void)co_await run_blocking(state->blocking.get(), [&] {
      return store_review(*state->connection, session_id, static_cast<std::int64_t>(turns));
    });
  }

  const Rec marker = review_session_id_and_title(session_id, turns);
  Status marked = co_await append_review_marker(*state, *room, transcript, marker);
  if (!marked) co_await notice(*state, *room, "маркер ревью не записан: " + marked.error().message());

  auto launcher = review_launcher(*state);
  std::optional<Result<int>> pid;
  if (launcher) {
    pid = co_await run_blocking(state->blocking.get(), [&] {
      return std::optional(spawn_review_process(*launcher, sessions_dir, session_id, std::cerr));
    });
  } else {
    // A launcher error goes into the same slot as a failed start, so one notice below serves both.
    pid.emplace(launcher.take_error());
  }
  if (!*pid) {
    co_await notice(*state, *room, "не удалось запустить авторевью: " + pid->error().message());
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  // The coroutine gets the pid by value and needs nothing of this task, which may end long before
  // the child does.
  asio::co_spawn(executor, reap_review_child(**pid), asio::detached);
  co_await notice(*state, *room, "запущено саморевью сессии (фоном)");
}

}  // namespace brelk
