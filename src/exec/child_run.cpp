#include "exec/child_run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brelk {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

constexpr std::size_t kStdinPieceBytes = 2u << 20;
constexpr std::size_t kReadChunkBytes = 64u << 10;
// A deadline further out than the clock can hold means "decades ahead".
constexpr std::uint64_t kLongestTimeoutSeconds = 100ull * 365 * 24 * 3600;
constexpr std::size_t kDrainBoundBytes = 16u << 20;

Error system_error(const boost::system::error_code& ec) { return Error::os(ec.value(), ec.message()); }

// An exception escaping a task (only an allocation failure can) becomes an
// error of the run rather than leaving the module.
Error exception_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

// An operation started after the group was cancelled would not see the
// cancellation, so the loops check the state themselves.
bool is_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// What the three waits of one run share. Everything runs on the run's strand.
struct Watch {
  Watch(const asio::any_io_executor& ex, std::chrono::milliseconds grace_time)
      : grace_time(grace_time), grace(ex) {}
  std::chrono::milliseconds grace_time;
  int open_streams = 2;
  bool exited = false;
  bool stop_reading = false;
  std::chrono::steady_clock::time_point exit_time;
  asio::steady_timer grace;
};

// After an aborted read, takes what already sits in the pipe. Everything the
// direct child wrote before it exited is there by now; the bound only stops a
// background writer faster than us from keeping us here.
Status drain_ready(stream_descriptor& pipe, OutputCapture& capture, asio::mutable_buffer buffer) {
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  if (ec) return system_error(ec);
  for (std::size_t taken = 0; taken < kDrainBoundBytes;) {
    std::size_t n = pipe.read_some(buffer, ec);
    if (n > 0) capture.append(std::string_view(static_cast<const char*>(buffer.data()), n));
    taken += n;
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::eof) {
      return Status();
    }
    if (ec) return system_error(ec);
  }
  return Status();
}

asio::awaitable<Status> read_until_end(stream_descriptor& pipe, OutputCapture& capture, Watch& watch) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  // Left unfilled: a tool that prints a line touches one page of it.
  const auto storage = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  const asio::mutable_buffer buffer(storage.get(), kReadChunkBytes);
  // A read that completed just before a stop is only looked at here, so the
  // flags are checked before every new read.
  while (!is_cancelled(state) && !watch.stop_reading) {
    auto [ec, n] = co_await pipe.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (n > 0) capture.append(std::string_view(storage.get(), n));
    if (ec == asio::error::eof) co_return Status();
    if (ec == asio::error::operation_aborted) break;
    if (ec) co_return system_error(ec);
  }
  if (!watch.exited) co_return Status();
  co_return drain_ready(pipe, capture, buffer);
}

asio::awaitable<Status> read_stream(stream_descriptor& pipe, OutputCapture& capture, Watch& watch) {
  Status s = co_await read_until_end(pipe, capture, watch);
  if (--watch.open_streams == 0) watch.grace.cancel();
  co_return s;
}

asio::awaitable<Status> wait_exit(stream_descriptor& pidfd, ChildProcess& child, int& exit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (is_cancelled(state)) co_return Status();
    auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return Status();
    if (ec) co_return system_error(ec);
    auto code = child.peek_exit();
    if (!code) co_return code.take_error();
    if (*code) {
      exit = **code;
      co_return Status();
    }
  }
}

// Once the direct child has exited, processes it left in the background may
// still hold the pipes open. Their output is read for a short grace only; then
// the reads stop with what the pipes hold, and those processes keep running.
asio::awaitable<Status> wait_exit_then_grace(stream_descriptor& pidfd, ChildProcess& child, int& exit,
                                             Watch& watch, stream_descriptor& out_pipe,
                                             stream_descriptor& err_pipe) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  Status waited = co_await wait_exit(pidfd, child, exit);
  if (!waited || is_cancelled(state)) co_return waited;
  watch.exited = true;
  watch.exit_time = std::chrono::steady_clock::now();
  if (watch.open_streams > 0) {
    watch.grace.expires_after(watch.grace_time);
    co_await watch.grace.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (watch.open_streams > 0) {
    watch.stop_reading = true;
    boost::system::error_code ignored;
    out_pipe.cancel(ignored);
    err_pipe.cancel(ignored);
  }
  co_return Status();
}

struct Finished {
  Status out, err, exit;
};

asio::awaitable<Finished> read_all_and_wait(stream_descriptor& out_pipe, OutputCapture& out,
                                            stream_descriptor& err_pipe, OutputCapture& err,
                                            stream_descriptor& pidfd, ChildProcess& child, int& exit,
                                            Watch& watch) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto [order, e_out, s_out, e_err, s_err, e_exit, s_exit] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_stream(out_pipe, out, watch), asio::deferred),
          asio::co_spawn(ex, read_stream(err_pipe, err, watch), asio::deferred),
          asio::co_spawn(ex, wait_exit_then_grace(pidfd, child, exit, watch, out_pipe, err_pipe),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
  (void)order;
  Finished finished{std::move(s_out), std::move(s_err), std::move(s_exit)};
  if (e_out) finished.out = exception_error(e_out);
  if (e_err) finished.err = exception_error(e_err);
  if (e_exit) finished.exit = exception_error(e_exit);
  co_return finished;
}

}  // namespace

asio::awaitable<void> write_child_stdin(std::shared_ptr<stream_descriptor> pipe, std::string payload) {
  std::string_view rest = payload;
  while (!rest.empty() && pipe->is_open()) {
    std::size_t n = std::min(rest.size(), kStdinPieceBytes);
    auto [ec, written] = co_await asio::async_write(*pipe, asio::buffer(rest.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    rest.remove_prefix(written);
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
}

namespace {

// What the run's own task hands back; default-constructible for co_spawn.
struct RunReport {
  std::optional<ChildOutcome> outcome;
  std::optional<Error> error;
};

RunReport failed(Error e) { return {std::nullopt, std::move(e)}; }

// Kills the child's group and reaps it without blocking a thread: the killed
// child becomes readable on its pidfd.
asio::awaitable<void> kill_and_reap(ChildProcess& child, stream_descriptor& pidfd) {
  child.kill_group();
  while (!child.try_reap()) {
    auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // the destructor reaps
  }
}

// Runs as a task of its own, so that its cancellation policy (no exceptions,
// checked by hand) stays its own and does not change the caller's.
// Runs on a strand of its own: the grace touches the pipes that the readers
// use. `base` is the caller's executor, for the stdin writer's own strand.
asio::awaitable<RunReport> run_child_task(ChildRunSpec spec, OutputCapture& out, OutputCapture& err,
                                          asio::any_io_executor base) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto cancellation = co_await asio::this_coro::cancellation_state;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_child(spec.spawn);
  if (!spawned) co_return failed(spawned.take_error());
  ChildProcess child = std::move(*spawned);

  stream_descriptor out_pipe(ex, child.take_stdout_fd());
  stream_descriptor err_pipe(ex, child.take_stderr_fd());
  stream_descriptor pidfd(ex, child.take_pidfd());

  // The writer lives on its own strand; closing its pipe at the end of the
  // run goes through that strand too, so the two never race.
  auto stdin_strand = asio::make_strand(base);
  auto stdin_pipe = std::make_shared<stream_descriptor>(stdin_strand, child.take_stdin_fd());
  if (spec.stdin_bytes) {
    asio::co_spawn(stdin_strand, write_child_stdin(stdin_pipe, std::move(*spec.stdin_bytes)),
                   asio::detached);
  } else {
    boost::system::error_code ignored;
    stdin_pipe->close(ignored);
  }
  auto close_stdin = [&] {
    asio::post(stdin_strand, [stdin_pipe] {
      boost::system::error_code ignored;
      stdin_pipe->close(ignored);
    });
  };

  std::uint64_t seconds = std::min(std::max<std::uint64_t>(spec.timeout_seconds, 1),
                                   kLongestTimeoutSeconds);
  asio::steady_timer deadline(ex, std::chrono::seconds(seconds));

  int exit = 0;
  Watch watch(ex, spec.background_grace);
  auto [order, e_all, finished, ec_timer] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, read_all_and_wait(out_pipe, out, err_pipe, err, pidfd, child, exit, watch),
                         asio::deferred),
          deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)ec_timer;
  ChildOutcome outcome;
  outcome.ended = std::chrono::steady_clock::now();
  close_stdin();

  // A caller that gave up on the run gets no outcome made of partial output.
  if (is_cancelled(cancellation)) {
    co_await kill_and_reap(child, pidfd);
    co_return failed(system_error(asio::error::operation_aborted));
  }
  // A child that exited before the deadline ended by itself, even when the
  // deadline struck during the grace.
  if (order[0] == 1 && !watch.exited) {
    outcome.timed_out = true;
    co_await kill_and_reap(child, pidfd);
    co_return RunReport{outcome, std::nullopt};
  }
  if (e_all) co_return failed(exception_error(e_all));
  for (Status* s : {&finished.out, &finished.err, &finished.exit}) {
    if (!*s) co_return failed(s->take_error());  // the child's destructor kills its group
  }
  // Reaped, the child no longer needs killing; what it left in the background
  // keeps running in its group.
  child.try_reap();
  outcome.exit = exit;
  outcome.ended = watch.exit_time;
  co_return RunReport{outcome, std::nullopt};
}

}  // namespace

asio::awaitable<Result<ChildOutcome>> run_child(ChildRunSpec spec, OutputCapture& out,
                                                OutputCapture& err) {
  auto ex = co_await asio::this_coro::executor;
  auto [e, report] = co_await asio::co_spawn(asio::make_strand(ex),
                                             run_child_task(std::move(spec), out, err, ex),
                                             asio::as_tuple(asio::deferred));
  if (e) co_return exception_error(e);
  if (report.error) co_return std::move(*report.error);
  co_return *report.outcome;
}

}  // namespace brelk
