/*
 * Drives the session and global event streams end to end: most tests talk to a real HTTP server
 * over loopback sockets, while two call the router directly and hand the stream a writer of their
 * own. A test emits events from its own thread onto the fixture's io_context, then compares the
 * sequence numbers or the exact bytes that come out of the stream. Time comes from a hand-moved
 * clock whose count of started sleeps doubles as the signal that a stream has gone back to
 * waiting. Tests therefore read that count first, act, and wait for it to rise before they move
 * time again.
 */
#include "surface/event_streams.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "async/wake_signal.h"
#include "base/digest.h"
#include "http/http_server.h"
#include "platform/net.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "surface/events.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using testing::RawConnection;

constexpr const char* kToken = "stream-test-token";

// A clock the test moves by hand. Sleepers wake when it passes their
// deadline; every time a sleeper starts waiting is counted, so a test can
// wait until a stream has gone back to waiting.
class ManualClock : public StreamClock {
 public:
  // Locked because the streams read the time on the io threads while the test thread moves it.
  time_point now() const override {
    std::lock_guard<std::mutex> g(m_);
    return now_;
  }

  // The signal joins the set before the deadline is first checked, so an advance that lands
  // between the check and the wait still finds it there to wake. Being woken proves nothing about
  // the deadline: each pass compares the time again, and a sleeper that is not due yet waits once
  // more and is counted once more.
  awaitable<void> sleep_until(time_point deadline) override {
    auto signal = co_await WakeSignal::make();
    {
      std::lock_guard<std::mutex> g(m_);
      sleepers_.insert(signal);
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        if (now_ >= deadline) {
          sleepers_.erase(signal);
          co_return;
        }
        // Counted under the same lock as the deadline check, so a count that has risen means the
        // sleeper has seen the current time and found it too early.
        ++sleeps_;
      }
      changed_.notify_all();
      // A wait that yields false is treated as cancelled: the sleeper removes itself and throws,
      // so that its caller does not take this for a deadline reached.
      if (!co_await signal->wait()) {
        std::lock_guard<std::mutex> g(m_);
        sleepers_.erase(signal);
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // Wakes every sleeper, due or not; those not due raise the sleep count again, which is what a
  // test waits for after a step shorter than the deadline. The set is copied so that the wakes run
  // outside the lock, which the sleepers need in order to recheck the time.
  void advance(std::chrono::seconds by) {
    std::set<std::shared_ptr<WakeSignal>> wake;
    {
      std::lock_guard<std::mutex> g(m_);
      now_ += by;
      wake = sleepers_;
    }
    for (auto& s : wake) s->wake();
  }

  std::uint64_t sleeps() const {
    std::lock_guard<std::mutex> g(m_);
    return sleeps_;
  }

  // Blocks until more than `seen` sleeps have started.
  void wait_sleeps_above(std::uint64_t seen) {
    // Has no time limit: it blocks for good if no stream goes to sleep. `seen` must be read before
    // the action that causes the sleep, or a sleep that starts early is already part of it and the
    // wait misses it.
    std::unique_lock<std::mutex> g(m_);
    changed_.wait(g, [&] { return sleeps_ > seen; });
  }

 private:
  // Guards the time, the count and the set of sleepers.
  mutable std::mutex m_;
  std::condition_variable changed_;
  time_point now_{};
  std::uint64_t sleeps_ = 0;
  std::set<std::shared_ptr<WakeSignal>> sleepers_;
};

// The arguments are taken by value so that the coroutine owns them for as long as it runs. The
// optional around the result gives co_spawn a type it can build empty when the coroutine throws.
awaitable<std::optional<Result<Event>>> emit_optional(std::shared_ptr<ServerState> state, std::string id,
                                                      std::string type, json::object fields) {
  co_return co_await emit_event(*state, std::move(id), std::nullopt, std::move(type), std::move(fields));
}

// The real router and HTTP layer on 127.0.0.1 over a server state with a
// real store; the event routes keep time by a manual clock.
class EventStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<ServerState>();
    Config config;
    config.sessions_dir = (dir_.path() / "sessions").string();
    config.mail_dir = (dir_.path() / "mail").string();
    state_->config.reset(std::move(config));
    testing::open_test_store(*state_, dir_.path() / "surface-api");
    state_->blocking = std::make_unique<BlockingPool>(2);

    // Shares the client list with the state, so a device that a test adds or removes through the
    // state is added or removed for the router as well.
    router_ = std::make_shared<Router>(AuthContext{kToken, state_->clients}, std::nullopt);
    router_->add(event_stream_routes(state_, clock_));
    // Port 0 lets the system pick a free port; the one it chose is read back for the clients.
    auto listener = TcpListener::bind(*parse_socket_address("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    port_ = listener->local_address().port;
    // Spawned before the threads start: run() returns at once on an io_context that has no work.
    asio::co_spawn(io_, serve_http(listener->release(), false, router_),
                   [](std::exception_ptr, Status) {});
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The threads are stopped and joined before the pool closes, so no handler is still running on
    // them at that point.
    io_.stop();
    for (auto& t : runners_) t.join();
    state_->blocking->close();
  }

  // Puts the session both in the store and in its live room, so the two hold the same record.
  void add_session(const std::string& id) {
    Session s{.id = id, .surface = "web", .state = SessionState::kIdle};
    ASSERT_TRUE(upsert_session_row(*state_->connection, s).ok());
    testing::with_room(*state_, id, [&](LiveSession::State& room) { room.record = s; });
  }

  // Blocks until the event has been emitted, so events sent from one thread are numbered in call
  // order and the returned seq can be relied on. It must run off the io threads, which do the work
  // it waits for. A failure is recorded without stopping the test and yields an empty Event.
  Event emit(const std::string& id, const std::string& type, json::object fields = {}) {
    auto r =
        asio::co_spawn(io_, emit_optional(state_, id, type, std::move(fields)), asio::use_future).get();
    EXPECT_TRUE(r && r->ok());
    return r && r->ok() ? **r : Event{};
  }

  std::string open_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  }

  TempDir dir_;
  // Before everything that holds its channels (the clock's sleepers, the
  // state's rooms): those end first.
  asio::io_context io_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<Router> router_;
  std::vector<std::thread> runners_;
  int port_ = 0;
};

// Parses everything received so far on each call, which is fine for short streams; FrameReader
// does the same work step by step for long ones.
std::string body_of(const RawConnection& c) { return testing::parse_received(c.received()).body; }

// Reads until the de-chunked body holds `marker`.
bool read_body_until(RawConnection& c, const std::string& marker) {
  // Looks before it reads, so a marker that has already arrived does not wait for more data. The
  // search is in the de-chunked body because a marker may be split across two chunks on the wire.
  while (body_of(c).find(marker) == std::string::npos) {
    if (!c.read_some()) return false;
  }
  return true;
}

// The seq of each session-event frame in a stream body, checking that each
// frame's id line matches its data.
std::vector<std::uint64_t> frame_seqs(const std::string& body) {
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  for (;;) {
    auto end = body.find("\n\n", at);
    // A last frame without its blank line is still on its way and is left out; a later call on the
    // longer body picks it up.
    if (end == std::string::npos) break;
    std::string frame = body.substr(at, end + 2 - at);
    at = end + 2;
    // Keep-alive comments carry no event.
    if (frame == ":\n\n") continue;
    // Skips the four characters of "id: ", so "id: 12\ndata: ..." gives 12. Frames of the global
    // stream have no id line and must not be passed here.
    auto parsed_id = std::stoull(frame.substr(4, frame.find('\n') - 4));
    auto data = frame.substr(frame.find("data: ") + 6);
    auto event = parse_sse_event(data);
    EXPECT_TRUE(event.ok()) << frame;
    if (!event) continue;
    EXPECT_EQ(event->seq, parsed_id) << frame;
    out.push_back(event->seq);
  }
  return out;
}

TEST_F(EventStreamsTest, ReplaysKeptEventsThenSendsLiveOnesAsExactFrames) {
  add_session("S");
  emit("S", "notice", {{"text", "x"}});
  // Takes seq 2 but is not kept, so the replay below goes from 1 straight to 3.
  emit("S", "assistant.delta", {{"text", "lost"}, {"kind", "content"}});  // before anyone listens
  emit("S", "usage", {{"out_tok", 3}, {"in_tok", 5}});

  RawConnection c(port_);
  c.send("GET /v1/sessions/S/events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.read_until("id: 3\n"));
  auto head = testing::parse_received(c.received());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");

  emit("S", "assistant.delta", {{"text", "hi"}, {"kind", "content"}});
  ASSERT_TRUE(c.read_until("id: 4\n"));
  // The third event was given out_tok before in_tok and the fourth text before kind; the frames
  // are expected in their own field order, not the caller's.
  EXPECT_EQ(
      body_of(c),
      "id: 1\ndata: {\"seq\":1,\"session_id\":\"S\",\"run_id\":null,\"type\":\"notice\",\"text\":\"x\"}\n\n"
      "id: 3\ndata: {\"seq\":3,\"session_id\":\"S\",\"run_id\":null,\"type\":\"usage\","
      "\"in_tok\":5,\"out_tok\":3}\n\n"
      "id: 4\ndata: {\"seq\":4,\"session_id\":\"S\",\"run_id\":null,\"type\":\"assistant.delta\","
      "\"kind\":\"content\",\"text\":\"hi\"}\n\n");
}

TEST_F(EventStreamsTest, UnknownSessionIs404AndAnEmptyOneOnlyWaits) {
  auto r = testing::http_request(port_, "GET", "/v1/sessions/nope/events",
                                 {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"session not found"}})");

  add_session("E");
  RawConnection c(port_);
  // Read before the request goes out. Once the count rises, the stream has found nothing to replay
  // and is waiting, so the empty body checked below is not merely an early look.
  auto before = clock_->sleeps();
  c.send(open_request("/v1/sessions/E/events"));
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  clock_->wait_sleeps_above(before);
  EXPECT_EQ(testing::parse_received(c.received()).status, 200);
  EXPECT_EQ(body_of(c), "");
}

TEST_F(EventStreamsTest, AfterIsReadStrictly) {
  add_session("S");
  for (int i = 0; i < 6; ++i) emit("S", "notice", {{"text", "n"}});
  // With six events kept, after=4 replays 5 and 6, while 6 and even 99 are valid and replay
  // nothing. A leading plus is accepted, escaped or not. 18446744073709551616 is 2^64, one more
  // than a 64-bit unsigned number holds, so it is refused rather than wrapped to 0.
  struct Case {
    const char* query;
    int status;
    std::vector<std::uint64_t> replay;  // for 200
  } cases[] = {
      {"", 200, {1, 2, 3, 4, 5, 6}},
      {"?after=0", 200, {1, 2, 3, 4, 5, 6}},
      {"?after=4", 200, {5, 6}},
      {"?after=%2B5", 200, {6}},
      {"?after=+5", 200, {6}},
      {"?after=6", 200, {}},
      {"?after=99", 200, {}},
      {"?after=5&token=x", 200, {6}},
      {"?after=-1", 400, {}},
      {"?after=abc", 400, {}},
      {"?after=", 400, {}},
      {"?after=1&after=2", 400, {}},
      {"?after=18446744073709551616", 400, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    HttpRequest request{"GET",
                        std::string("/v1/sessions/S/events") + k.query,
                        {{"Authorization", std::string("Bearer ") + kToken}},
                        ""};
    // Asks the router directly, with no socket: the status and headers can be checked before any
    // part of the stream runs.
    HttpResponse response = testing::run_awaitable(router_->handle(request));
    ASSERT_EQ(response.status, static_cast<unsigned>(k.status));
    if (k.status != 200) {
      EXPECT_FALSE(response.stream);
      EXPECT_EQ(*response.header("content-type"), "text/plain; charset=utf-8");
      continue;
    }
    // The replay, then the stream is left as a client that goes away.
    struct Collect : ResponseStream {
      std::string got;
      std::size_t frames_wanted;
      // Returning false tells the stream that its client is gone, which is how the run ends once
      // the wanted number of frames is in.
      awaitable<bool> write(std::string data) override {
        got += data;
        co_return frame_seqs(got).size() < frames_wanted;
      }
    } out;
    out.frames_wanted = k.replay.size();
    // Such a stream would have nothing to write and the clock does not move, so write would never
    // be called to end it. For these cases the status alone is checked.
    if (k.replay.empty()) continue;
    testing::run_awaitable(response.stream(out));
    EXPECT_EQ(frame_seqs(out.got), k.replay);
  }
}

TEST_F(EventStreamsTest, ReconnectingClientsSeeEveryKeptEventOnceWhileOthersEmit) {
  add_session("S");
  add_session("T");
  constexpr int kEvents = 600;
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> final_kept = 0;
  std::thread emitter([&] {
    std::uint64_t kept = 0;
    for (int i = 0; i < kEvents; ++i) {
      // Every third event is a delta and every fifth goes to T, so of each 15 events 8 are kept
      // ones of S: 320 of the 600.
      const bool delta = i % 3 == 0;
      Event e = emit(i % 5 == 0 ? "T" : "S", delta ? "assistant.delta" : "notice", {{"i", i}});
      if (!delta && e.session_id == "S") kept = e.seq;
    }
    // Stored before `done`, and finished() reads them in the opposite order, so whoever sees
    // `done` set also sees the final number.
    final_kept = kept;
    done = true;
  });

  std::vector<std::uint64_t> seen;
  std::uint64_t last = 0;
  auto finished = [&] { return done && last >= final_kept; };
  for (int round = 0; !finished(); ++round) {
    ASSERT_LT(round, 100000);
    RawConnection c(port_);
    c.send(open_request("/v1/sessions/S/events?after=" + std::to_string(last)));
    // A few frames per connection, then drop it and resume from the last.
    const std::size_t want = 1 + static_cast<std::size_t>(round % 4);
    std::vector<std::uint64_t> got;
    for (;;) {
      got = frame_seqs(body_of(c));
      // The second condition covers the end of the run, when fewer frames may be left than this
      // connection wanted.
      if (got.size() >= want || (done && !got.empty() && got.back() >= final_kept)) break;
      // Once the emitter is done nothing new may come: a fresh connection
      // replays what is left.
      if (!c.read_some(200) && done) break;
    }
    // Frames beyond the wanted number are kept too, and `last` follows the last whole one. A frame
    // cut off by the drop is not counted, so the next connection asks for it again.
    seen.insert(seen.end(), got.begin(), got.end());
    if (!got.empty()) last = got.back();
  }
  emitter.join();

  // Strictly rising: no duplicate; and every kept event of S is there.
  EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), [](auto a, auto b) { return a >= b; }) ==
              seen.end());
  std::set<std::uint64_t> got(seen.begin(), seen.end());
  for (const Event& e : testing::room_state(*state_, "S").events)
    EXPECT_TRUE(got.contains(e.seq)) << e.seq;
}

// Stalls on its first write until released, then collects.
struct StalledWriter : ResponseStream {
  std::shared_ptr<WakeSignal> release;
  std::string got;
  std::uint64_t until_seq = 0;
  std::promise<void> reached;
  bool first = true;
  awaitable<bool> write(std::string data) override {
    if (first) {
      first = false;
      co_await release->wait();
    }
    got += data;
    auto seqs = frame_seqs(got);
    if (!seqs.empty() && seqs.back() >= until_seq) {
      // A promise can be set only once; returning false right after it ends the stream, so no
      // further write gets here. `got` no longer changes from this point, and the test may read
      // it.
      reached.set_value();
      co_return false;
    }
    co_return true;
  }
};

// Keeps the response in the coroutine's own frame, so that its stream function lives as long as
// the stream it started.
awaitable<void> run_stream(HttpResponse response, StalledWriter& out) { co_await response.stream(out); }

TEST_F(EventStreamsTest, AStalledReaderGetsEveryKeptEventFromTheListAndNoDelta) {
  add_session("S");
  add_session("T");
  emit("S", "notice", {{"text", "first"}});

  HttpRequest request{"GET",
                      "/v1/sessions/S/events",
                      {{"Authorization", std::string("Bearer ") + kToken}},
                      ""};
  HttpResponse response = testing::run_awaitable(router_->handle(request));
  ASSERT_TRUE(response.stream);
  StalledWriter out;
  out.release = std::make_shared<WakeSignal>(io_.get_executor());
  auto reached = out.reached.get_future();
  asio::co_spawn(io_, run_stream(std::move(response), out), asio::detached);

  // More than the session's channel holds; another session's events go
  // meanwhile and never show on this stream.
  std::vector<std::uint64_t> kept = {1};
  for (std::size_t i = 0; i < kSessionChannelCapacity + 200; ++i) {
    const bool delta = i % 2 == 1;
    Event e = emit(i % 7 == 0 ? "T" : "S", delta ? "assistant.delta" : "notice", {{"i", i}});
    if (!delta && e.session_id == "S") kept.push_back(e.seq);
  }
  // A further full channel of deltas, so that whatever the channel held before them has been
  // pushed past its capacity by the time the reader is released.
  for (std::size_t i = 0; i < kSessionChannelCapacity; ++i) emit("S", "assistant.delta", {{"i", i}});
  kept.push_back(emit("S", "notice", {{"text", "last"}}).seq);
  out.until_seq = kept.back();
  out.release->wake();
  ASSERT_EQ(reached.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Exact equality: a delta, an event of T or a repeated frame would fail here just as a missing
  // one would.
  EXPECT_EQ(frame_seqs(out.got), kept);
}

// The frames of one stream over a socket, taken as they arrive.
class FrameReader {
 public:
  explicit FrameReader(RawConnection& c) : c_(c) {}

  // Reads until the frame of `seq` (or a later one) is in; false when the
  // connection ended or went quiet first.
  bool read_to(std::uint64_t seq) {
    for (;;) {
      take();
      if (!seqs_.empty() && seqs_.back() >= seq) return true;
      if (!c_.read_some()) return false;
    }
  }
  const std::vector<std::uint64_t>& seqs() const { return seqs_; }

 private:
  void take() {
    const std::string& raw = c_.received();
    // Zero means that the response head has not been passed yet; afterwards the offset always lies
    // at the start of a chunk.
    if (raw_at_ == 0) {
      const auto head = raw.find("\r\n\r\n");
      if (head == std::string::npos) return;
      raw_at_ = head + 4;
    }
    for (;;) {
      // A chunk is its size in hex, CRLF, the data, CRLF. For "5\r\nhello\r\n" starting at 100,
      // `line` is 101, the data starts at 103 and the next chunk at 110.
      const auto line = raw.find("\r\n", raw_at_);
      if (line == std::string::npos) break;
      const std::size_t size = std::stoul(raw.substr(raw_at_, line - raw_at_), nullptr, 16);
      // The chunk is not all here yet. The offset stays at its start, so the next call reads the
      // size line again.
      if (raw.size() < line + 2 + size + 2) break;
      ASSERT_EQ(raw.compare(line + 2 + size, 2, "\r\n"), 0) << "a chunk without its end";
      body_.append(raw, line + 2, size);
      raw_at_ = line + 2 + size + 2;
    }
    // Takes whole frames off the front and leaves an unfinished one in `body_`, because a frame
    // may continue in the next chunk.
    for (;;) {
      const auto end = body_.find("\n\n");
      if (end == std::string::npos) return;
      const std::vector<std::uint64_t> one = frame_seqs(body_.substr(0, end + 2));
      seqs_.insert(seqs_.end(), one.begin(), one.end());
      body_.erase(0, end + 2);
    }
  }

  RawConnection& c_;
  std::size_t raw_at_ = 0;
  std::string body_;
  std::vector<std::uint64_t> seqs_;
};

// Followers over sockets, which the session's events are written to
// directly, while one of them reads nothing: its socket fills, its stream
// falls further behind than the channel holds, and the others go on.
TEST_F(EventStreamsTest, FollowersOverSocketsGetEveryFrameOnceWhileOneStalls) {
  add_session("S");
  auto open = [&](int receive_buffer) {
    auto c = std::make_unique<RawConnection>(port_, receive_buffer);
    c->send(open_request("/v1/sessions/S/events"));
    EXPECT_TRUE(c->read_until("\r\n\r\n"));
    return c;
  };
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 4; ++i) connections.push_back(open(0));
  // A small receive buffer makes this connection fill up early; it is not read again after its
  // response head until all events are out.
  std::unique_ptr<RawConnection> stalled = open(4096);
  std::vector<FrameReader> readers;
  // The readers hold references to the connections, which stay in place because the vector owns
  // them through pointers.
  readers.reserve(connections.size());
  for (auto& c : connections) readers.emplace_back(*c);

  // Frames of 4 KB, far more than the stalled socket and the channel hold
  // together; the others read each round before the next.
  const std::string text(4096, 'x');
  std::vector<std::uint64_t> all, kept;
  // 12 rounds of 256 frames are 3072 frames with 4 KB of text each, over 12 MB in all; half of
  // them are deltas.
  constexpr int kRounds = 12;
  constexpr int kPerRound = 256;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const bool delta = i % 2 == 0;
      Event e = emit("S", delta ? "assistant.delta" : "notice", {{"text", text}});
      all.push_back(e.seq);
      if (!delta) kept.push_back(e.seq);
    }
    // Each reader catches up before the next round, so none falls far enough behind to lose
    // deltas, and the check for every frame below can hold.
    for (FrameReader& r : readers) {
      ASSERT_TRUE(r.read_to(all.back()))
          << "round " << round << ", reader " << (&r - readers.data()) << " has " << r.seqs().size()
          << " frames, up to " << (r.seqs().empty() ? 0 : r.seqs().back()) << " of " << all.back();
    }
  }
  for (const FrameReader& r : readers) EXPECT_EQ(r.seqs(), all);

  FrameReader late(*stalled);
  ASSERT_TRUE(late.read_to(kept.back()));
  const std::vector<std::uint64_t>& got = late.seqs();
  // The stalled reader may have been sent some deltas before it fell behind, so the check is for
  // rising order and for every kept event, not for an exact list.
  EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), [](auto a, auto b) { return a >= b; }) ==
              got.end());
  std::set<std::uint64_t> received(got.begin(), got.end());
  for (std::uint64_t seq : kept) EXPECT_TRUE(received.contains(seq)) << seq;
}

TEST_F(EventStreamsTest, KeepAliveFollowsFifteenSecondsOfSilence) {
  add_session("S");
  RawConnection c(port_);
  auto sleeps = clock_->sleeps();
  c.send(open_request("/v1/sessions/S/events"));
  clock_->wait_sleeps_above(sleeps);

  sleeps = clock_->sleeps();
  clock_->advance(std::chrono::seconds(10));
  // The stream was woken at 10 s, found its first deadline of 15 s not reached and went back to
  // waiting. Only then does the event arrive, which moves the deadline to 25 s.
  clock_->wait_sleeps_above(sleeps);
  emit("S", "notice", {{"text", "at 10"}});
  ASSERT_TRUE(c.read_until("id: 1\n"));
  // 24 s: 14 s after the event, nothing is due yet; the next event shows
  // that nothing came in between.
  sleeps = clock_->sleeps();
  clock_->advance(std::chrono::seconds(14));
  clock_->wait_sleeps_above(sleeps);
  emit("S", "notice", {{"text", "at 24"}});
  ASSERT_TRUE(c.read_until("id: 2\n"));
  EXPECT_EQ(frame_seqs(body_of(c)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(body_of(c).find(":\n\n"), std::string::npos);

  // 15 s after the last event: one keep-alive, then one more per 15 s.
  sleeps = clock_->sleeps();
  // The event at 24 s moved the deadline to 39 s, which this step reaches exactly.
  clock_->advance(std::chrono::seconds(15));
  ASSERT_TRUE(read_body_until(c, "\n\n:\n\n"));
  // The next deadline, 54 s, is counted from the keep-alive at 39 s. Moving the clock before the
  // stream waits again could make it count from 54 s instead, and the second keep-alive would not
  // come.
  clock_->wait_sleeps_above(sleeps);
  clock_->advance(std::chrono::seconds(15));
  ASSERT_TRUE(read_body_until(c, ":\n\n:\n\n"));
  std::string body = body_of(c);
  EXPECT_EQ(body.substr(body.size() - 6), ":\n\n:\n\n");
}

// A session nobody writes to: the streams whose clients closed must still
// go, with the connection and every frame they held, not linger until the
// next event or keep-alive finds their sockets dead (the clock never moves).
TEST_F(EventStreamsTest, StreamsEndWhenTheirClientsCloseWithoutAnotherWrite) {
  add_session("S");
  emit("S", "notice", {{"text", "kept"}});
  auto room = state_->sessions.find("S");
  ASSERT_TRUE(room);
  // Polls once a millisecond, up to 30000 times, because a stream ends on the io threads some time
  // after its client closes.
  const auto followers_become = [&](std::size_t count) {
    for (int i = 0; i < 30000 && room->followers().size() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return room->followers().size() == count;
  };

  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port_));
    clients.back()->send(open_request("/v1/sessions/S/events?after=0"));
    ASSERT_TRUE(clients.back()->read_until("id: 1\n"));
  }
  // All five must be registered first, or the drop to three could be met by streams that had yet
  // to start.
  ASSERT_TRUE(followers_become(5));
  clients[1]->close();
  clients[3]->close();
  EXPECT_TRUE(followers_become(3)) << room->followers().size() << " followers";
  for (auto& c : clients) c->close();
  EXPECT_TRUE(followers_become(0)) << room->followers().size() << " followers";

  // The session serves new streams as before.
  RawConnection again(port_);
  again.send(open_request("/v1/sessions/S/events?after=0"));
  ASSERT_TRUE(again.read_until("id: 1\n"));
  emit("S", "notice", {{"text", "after"}});
  ASSERT_TRUE(again.read_until("id: 2\n"));
  EXPECT_EQ(frame_seqs(body_of(again)), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(EventStreamsTest, GlobalStreamCarriesUpdatesPublishedAfterSubscribing) {
  RawConnection a(port_), b(port_);
  auto sleeps = clock_->sleeps();
  // The global stream replays nothing, so an update published before it subscribes would be lost.
  // Each connection is waited for in turn, with a fresh count, before anything is published.
  a.send(open_request("/v1/events"));
  clock_->wait_sleeps_above(sleeps);
  sleeps = clock_->sleeps();
  b.send(open_request("/v1/events"));
  clock_->wait_sleeps_above(sleeps);

  publish_session_updated(*state_, Session{.id = "S1", .surface = "web", .state = SessionState::kIdle});
  const std::string frame =
      "data: {\"session\":{\"id\":\"S1\",\"run_id\":null,\"state\":\"idle\",\"surface\":\"web\"},"
      "\"type\":\"session.updated\"}\n\n";
  ASSERT_TRUE(a.read_until("session.updated"));
  ASSERT_TRUE(b.read_until("session.updated"));
  // The first wait may stop in the middle of the frame; this one runs to its end, so that the
  // whole body can be compared.
  ASSERT_TRUE(a.read_until("}\n\n"));
  ASSERT_TRUE(b.read_until("}\n\n"));
  EXPECT_EQ(body_of(a), frame);
  EXPECT_EQ(body_of(b), frame);

  // A stream opened afterwards sees only what is published after it.
  RawConnection late(port_);
  late.send(open_request("/v1/events"));
  ASSERT_TRUE(late.read_until("\r\n\r\n"));
  publish_session_updated(*state_, Session{.id = "S2", .surface = "web", .state = SessionState::kIdle});
  ASSERT_TRUE(read_body_until(late, "}\n\n"));
  EXPECT_EQ(body_of(late).find("S1"), std::string::npos);
  EXPECT_NE(body_of(late).find("\"id\":\"S2\""), std::string::npos);
}

TEST_F(EventStreamsTest, GlobalStreamKeepsAliveToo) {
  RawConnection c(port_);
  auto sleeps = clock_->sleeps();
  c.send(open_request("/v1/events"));
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  // The stream must be waiting with its deadline set from time zero; then a step of exactly 15 s
  // makes one keep-alive due.
  clock_->wait_sleeps_above(sleeps);
  clock_->advance(std::chrono::seconds(15));
  ASSERT_TRUE(read_body_until(c, ":\n\n"));
  EXPECT_EQ(body_of(c), ":\n\n");
}

// The last chunk of a reply: the server has ended the stream.
bool read_until_ended(RawConnection& c) { return c.read_until("\r\n0\r\n\r\n"); }

TEST_F(EventStreamsTest, StreamsOfARevokedDeviceEndAndThoseOfTheApiTokenGoOn) {
  add_session("S");
  const std::string device = "device-token-of-a-paired-phone-0123456789";
  const std::string other = "device-token-of-a-second-phone-987654321";
  state_->clients->change([&](std::vector<Client>& list) {
    // The list holds the SHA-256 of a device's token, while the device itself presents the token.
    list.push_back({"c1", "phone", sha256_hex(device), 1, 1});
    list.push_back({"c2", "tablet", sha256_hex(other), 1, 1});
  });
  // As a browser opens it: the token in the query.
  auto open = [&](const std::string& target, const std::string& token) {
    auto c = std::make_unique<RawConnection>(port_);
    c->send("GET " + target + "?token=" + token + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->read_until("\r\n\r\n"));
    EXPECT_EQ(testing::parse_received(c->received()).status, 200);
    return c;
  };
  auto device_session = open("/v1/sessions/S/events", device);
  auto device_global = open("/v1/events", device);
  auto other_session = open("/v1/sessions/S/events", other);
  auto api_session = open("/v1/sessions/S/events", kToken);
  auto api_global = open("/v1/events", kToken);

  // A change that leaves the device in the list ends nothing.
  state_->clients->change([](std::vector<Client>& list) { list.push_back({"c3", "x", "", 2, {}}); });
  emit("S", "notice", {{"text", "first"}});
  // Receiving this event shows that the streams outlived the change above, the one of the device
  // about to be removed included.
  for (auto* c : {device_session.get(), other_session.get(), api_session.get()}) {
    ASSERT_TRUE(read_body_until(*c, "first"));
  }

  state_->clients->change([](std::vector<Client>& list) {
    std::erase_if(list, [](const Client& c) { return c.id == "c1"; });
  });
  // Nothing is emitted between the removal and these reads, so the revocation itself must end both
  // streams; they may not wait for the next event.
  ASSERT_TRUE(read_until_ended(*device_session));
  ASSERT_TRUE(read_until_ended(*device_global));

  // Every other stream still delivers what comes next.
  emit("S", "notice", {{"text", "second"}});
  publish_session_updated(*state_, Session{.id = "S", .surface = "web", .state = SessionState::kIdle});
  for (auto* c : {other_session.get(), api_session.get()}) ASSERT_TRUE(read_body_until(*c, "second"));
  ASSERT_TRUE(read_body_until(*api_global, "session.updated"));
  // The stream had ended before the second event was emitted, so none of it may have reached the
  // revoked device.
  EXPECT_EQ(body_of(*device_session).find("second"), std::string::npos);
}

}  // namespace
}  // namespace brelk
