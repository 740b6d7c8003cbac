#include "surface/event_streams.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/event.h"
#include "api/routes.h"
#include "async/async_mutex.h"
#include "async/wake_signal.h"
#include "base/json_write.h"
#include "http/api_error.h"
#include "http/query_record.h"
#include "platform/heap.h"
#include "surface/live_followers.h"
#include "surface/refusals.h"

namespace brelk {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// Frames ready at once go out in one write, up to about this much.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;

// The keep-alive frame as one body chunk.
constexpr std::string_view kKeepAliveChunk = "3\r\n:\n\n\r\n";

// A crowd of clients that follow a session and then go leaves the heap at
// its peak: once this many streams have closed together the free heap goes
// back to the system (see HeapAfterBursts).
constexpr std::size_t kStreamBurst = 64;

// The connections of the last streams of a burst are torn down after their
// streams: the release waits this long, so that it finds their memory free too.
constexpr std::chrono::milliseconds kTeardownGrace{250};

void release_after_teardown() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kTeardownGrace);
      release_free_heap();
    }).detach();
  } catch (const std::system_error&) {
    release_free_heap();  // no thread to be had: at once, then
  }
}

// One open stream, session or global, counted for the heap's sake while its
// state lives: the state goes with the reply, after the stream's own task.
class CountedStream {
 public:
  CountedStream() { heap().opened(); }
  CountedStream(CountedStream&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  CountedStream& operator=(CountedStream&&) = delete;
  ~CountedStream() {
    if (counted_) heap().closed();
  }

 private:
  static HeapAfterBursts& heap() {
    static HeapAfterBursts streams(kStreamBurst, release_after_teardown);
    return streams;
  }
  bool counted_ = true;
};

class SteadyStreamClock : public StreamClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  awaitable<void> sleep_until(time_point deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

HttpResponse event_stream_response(std::function<awaitable<void>(ResponseStream&)> body) {
  HttpResponse r;
  r.headers.push_back({"content-type", "text/event-stream"});
  r.headers.push_back({"cache-control", "no-cache"});
  r.stream = std::move(body);
  return r;
}

// A stored event whose fields were damaged cannot be written: an empty
// frame goes in its place, so the stream goes on.
std::string frame_of(const Event& event) {
  if (!event.fields.is_object() && !event.fields.is_null()) return "\n";
  return session_event_frame(event);
}

// A stream's keep-alive: one task that sleeps until 15 s after the last
// frame and sends a comment only when nothing went out meanwhile, so a
// frame costs no timer of its own. Writers take turns on the stream.
class KeepAlive {
 public:
  explicit KeepAlive(std::shared_ptr<StreamClock> clock)
      : clock_(std::move(clock)), due_(ticks(clock_->now() + kKeepAliveAfter)) {}

  // Writes `data` as a frame; false once the client is gone.
  awaitable<bool> write(ResponseStream& out, std::string data) {
    auto guard = co_await writing_.lock();
    touch();
    co_return co_await out.write(std::move(data));
  }

  // Writes bytes already framed as chunks.
  awaitable<bool> write_framed(ResponseStream& out, std::string bytes) {
    auto guard = co_await writing_.lock();
    touch();
    co_return co_await out.write_framed(std::move(bytes));
  }

  // A frame went out by other means.
  void touch() { due_ = ticks(clock_->now() + kKeepAliveAfter); }

  // Parks the stream's connection in `sink` (see FollowerSink::park), never
  // while a keep-alive is being written through the stream.
  awaitable<bool> park(FollowerSink& sink, const Broadcast<SentEvent>::Receiver& events,
                       std::uint64_t last_seq) {
    auto guard = co_await writing_.lock();
    co_return sink.park(events, last_seq);
  }

  // Runs until a write fails (or the task is cancelled). While the
  // connection is parked in `sink`, the keep-alive goes out through it.
  awaitable<void> run(ResponseStream& out, FollowerSink* sink = nullptr) {
    for (;;) {
      co_await clock_->sleep_until(at(due_));
      if (clock_->now() < at(due_)) continue;  // a frame went out meanwhile
      auto guard = co_await writing_.lock();
      if (clock_->now() < at(due_)) continue;
      touch();
      if (sink && sink->write_if_parked(kKeepAliveChunk)) continue;
      if (!co_await out.write(std::string(kKeepAliveFrame))) co_return;
    }
  }

 private:
  using rep = StreamClock::time_point::rep;
  static rep ticks(StreamClock::time_point t) { return t.time_since_epoch().count(); }
  static StreamClock::time_point at(const std::atomic<rep>& t) {
    return StreamClock::time_point(StreamClock::time_point::duration(t.load()));
  }

  std::shared_ptr<StreamClock> clock_;
  std::atomic<rep> due_;
  AsyncMutex writing_;
};

// A stream opened with a paired device's token lasts while the device does;
// one opened with the API token lasts until the client or the server ends it.
template <class Sending>
awaitable<void> race_revocation(awaitable<Sending> sending, ServerState& state,
                                const std::optional<std::string>& device_sha256) {
  if (!device_sha256) {
    co_await std::move(sending);
    co_return;
  }
  co_await (std::move(sending) || until_revoked(state.clients, *device_sha256));
}

// One open session stream. The kept events it still has to send are read
// from the session a batch at a time, never copied whole: a stream that
// starts far back, or falls behind its channel, holds one batch at most.
struct SessionStream {
  CountedStream counted;
  std::shared_ptr<ServerState> state;
  std::optional<std::string> device_sha256;
  std::shared_ptr<LiveSession> room;
  Broadcast<SentEvent>::Receiver events;
  std::uint64_t last_seq = 0;
  // The kept events up to here are sent from the session's list before
  // anything more is taken from the channel.
  std::uint64_t replay_to = 0;
  std::unique_ptr<KeepAlive> keep_alive;
  // Where the session's writers put events while the stream waits; none
  // when the connection has no socket of its own for them.
  std::shared_ptr<FollowerSink> sink;
  std::shared_ptr<WakeSignal> handed_back;

  bool replaying() const { return last_seq < replay_to; }

  // Waits, parked, until the session's writers hand the connection back,
  // and writes what they left unfinished. False when the stream ends: the
  // client is gone or the wait was cancelled. Returns at once, true, when
  // something is there to read.
  awaitable<bool> wait_parked(ResponseStream& out) {
    if (!co_await keep_alive->park(*sink, events, last_seq)) co_return true;
    const bool woken = co_await handed_back->wait();
    FollowerSink::Taken taken = sink->unpark();
    events.skip_to(taken.next_index);
    last_seq = taken.last_seq;
    // Ended with a chunk half out: the connection cannot carry the body's
    // end, nor another reply.
    if (!woken && !taken.unsent.empty()) sink->cut();
    if (!woken || taken.broken) co_return false;
    if (taken.unsent.empty()) co_return true;
    co_return co_await keep_alive->write_framed(out, std::move(taken.unsent));
  }

  // Frames the next kept events and deltas above the last one sent, in
  // number order, up to a batch; the replay ends when there is none (the
  // list may have gone with the session).
  awaitable<void> replay_some(std::string& out) {
    auto held = co_await room->hold();
    const auto& kept = held->events;
    auto it = std::upper_bound(kept.begin(), kept.end(), last_seq,
                               [](std::uint64_t seq, const Event& e) { return seq < e.seq; });
    const RecentDeltas& deltas = held->recent_deltas;
    auto delta = deltas.after(last_seq);
    while (out.size() < kWriteBatchBytes) {
      const bool event_next = it != kept.end() && (delta == deltas.end() || it->seq < (*delta)->seq);
      const std::uint64_t next = event_next ? it->seq : delta != deltas.end() ? (*delta)->seq : 0;
      if (next == 0 || next > replay_to) {
        replay_to = last_seq;
        co_return;
      }
      if (event_next) {
        out += frame_of(*it++);
      } else {
        out += (*delta++)->frame();
      }
      last_seq = next;
    }
  }

  // A live event's frame when it is new here.
  void take(const SentEvent& event, std::string& out) {
    if (event.seq <= last_seq) return;
    last_seq = event.seq;
    out += event.frame();
  }

  // Everything ready now, without waiting. False when the channel closed.
  awaitable<bool> collect(std::string& out) {
    while (out.size() < kWriteBatchBytes) {
      if (replaying()) {
        co_await replay_some(out);
        continue;
      }
      auto received = events.try_recv();
      if (!received) break;
      if (!co_await handle(std::move(*received), out)) co_return false;
    }
    co_return true;
  }

  awaitable<bool> handle(Broadcast<SentEvent>::Received received, std::string& out) {
    if (received.closed) co_return false;
    if (received.lagged) {
      // The kept events the lag skipped come from the list.
      auto held = co_await room->hold();
      replay_to = held->last_seq();
    } else if (received.value) {
      take(*received.value, out);
    }
    co_return true;
  }
};

awaitable<void> send_session_events(SessionStream& s, ResponseStream& out) {
  for (;;) {
    std::string frames;
    bool open = co_await s.collect(frames);
    if (!frames.empty() && !co_await s.keep_alive->write(out, std::move(frames))) co_return;
    if (!open) co_return;
    if (s.replaying()) continue;
    if (s.sink) {
      if (!co_await s.wait_parked(out)) co_return;
      continue;
    }
    std::string frame;
    if (!co_await s.handle(co_await s.events.recv(), frame)) co_return;
    if (!frame.empty() && !co_await s.keep_alive->write(out, std::move(frame))) co_return;
  }
}

// The executor under a connection's strand: the session's writers must not
// queue behind one connection's work.
boost::asio::any_io_executor writers_executor(const boost::asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

awaitable<void> run_session_stream(std::shared_ptr<SessionStream> s, ResponseStream& out) {
  if (std::optional<DirectWriter> socket = out.direct_writer()) {
    s->handed_back = co_await WakeSignal::make();
    KeepAlive* keep_alive = s->keep_alive.get();
    s->sink = std::make_shared<FollowerSink>(*socket, s->handed_back,
                                             [keep_alive] { keep_alive->touch(); });
    s->room->followers().add(s->sink, writers_executor(co_await boost::asio::this_coro::executor));
  }
  // However the stream ends, the session's writers leave the socket alone
  // from then on.
  struct CloseSink {
    SessionStream& s;
    ~CloseSink() {
      if (!s.sink) return;
      s.sink->close();
      s.room->followers().leave(s.sink);
    }
  } close_sink{*s};
  // A client that closes its end is let go then, not at the next write
  // that fails: a stream of a quiet session may not write for a long time.
  co_await race_revocation(send_session_events(*s, out) || s->keep_alive->run(out, s->sink.get()) ||
                               out.peer_closed(),
                           *s->state, s->device_sha256);
}

struct GlobalStream {
  CountedStream counted;
  std::shared_ptr<ServerState> state;
  std::optional<std::string> device_sha256;
  Broadcast<boost::json::value>::Receiver messages;
  std::unique_ptr<KeepAlive> keep_alive;
};

awaitable<void> send_global_messages(GlobalStream& g, ResponseStream& out) {
  for (;;) {
    auto received = co_await g.messages.recv();
    if (received.closed) co_return;
    if (!received.value) continue;  // a lag: what was skipped is lost here
    std::string frame = global_event_frame(to_json_text(*received.value, JsonKeyOrder::kSorted));
    if (!co_await g.keep_alive->write(out, std::move(frame))) co_return;
  }
}

awaitable<void> run_global_stream(std::shared_ptr<GlobalStream> g, ResponseStream& out) {
  co_await race_revocation(send_global_messages(*g, out) || g->keep_alive->run(out) || out.peer_closed(),
                           *g->state, g->device_sha256);
}

// `after` as clients write it; an unencoded "+" arrives decoded as a space.
std::optional<std::uint64_t> read_after(const std::string& text) {
  if (text.size() > 1 && text[0] == ' ' && text[1] != ' ') {
    return parse_query_unsigned(std::string_view(text).substr(1));
  }
  return parse_query_unsigned(text);
}

}  // namespace

std::shared_ptr<StreamClock> steady_stream_clock() { return std::make_shared<SteadyStreamClock>(); }

awaitable<HttpResponse> session_events_handler(std::shared_ptr<ServerState> state,
                                               std::shared_ptr<StreamClock> clock,
                                               const RouteRequest& r) {
  QueryRecord query = read_query(r.http, {{"after"}});
  if (query.refusal) co_return std::move(*query.refusal);
  std::uint64_t after = 0;
  if (const std::string* text = query.get("after")) {
    auto parsed = read_after(*text);
    if (!parsed) co_return query_refusal("after: invalid digit found in string");
    after = *parsed;
  }
  const std::string id = r.param("id");

  std::shared_ptr<LiveSession> room = state->sessions.find(id);
  if (!room) co_return refusal::session_not_found().response();
  std::optional<Broadcast<SentEvent>::Receiver> events;
  std::uint64_t replay_to = 0;
  {
    // The replay's end and the subscription in one hold of the session: an
    // event is kept and sent under it, so one kept after this is sent after
    // the subscription.
    auto held = co_await room->hold();
    if (!held->record) co_return refusal::session_not_found().response();
    replay_to = held->last_seq();
    events.emplace(room->subscribe());
  }
  auto stream = std::make_shared<SessionStream>(
      SessionStream{.state = state,
                    .device_sha256 = r.credential.device_sha256,
                    .room = std::move(room),
                    .events = std::move(*events),
                    .last_seq = after,
                    .replay_to = replay_to,
                    .keep_alive = std::make_unique<KeepAlive>(clock)});
  co_return event_stream_response(
      [stream](ResponseStream& out) { return run_session_stream(stream, out); });
}

awaitable<HttpResponse> global_events_handler(std::shared_ptr<ServerState> state,
                                              std::shared_ptr<StreamClock> clock,
                                              const RouteRequest& r) {
  auto stream = std::make_shared<GlobalStream>(
      GlobalStream{.state = state,
                   .device_sha256 = r.credential.device_sha256,
                   .messages = state->global_channel.subscribe(),
                   .keep_alive = std::make_unique<KeepAlive>(clock)});
  co_return event_stream_response(
      [stream](ResponseStream& out) { return run_global_stream(stream, out); });
}

std::vector<RouteSpec> event_stream_routes(const std::shared_ptr<ServerState>& state,
                                           std::shared_ptr<StreamClock> clock) {
  // A stream holds the state shared for as long as it lasts, and keeps time by `clock`.
  return {
      {"GET", route::kSessionEvents,
       [state, clock](const RouteRequest& r) { return session_events_handler(state, clock, r); }},
      {"GET", route::kEvents,
       [state, clock](const RouteRequest& r) { return global_events_handler(state, clock, r); }},
  };
}

}  // namespace brelk
