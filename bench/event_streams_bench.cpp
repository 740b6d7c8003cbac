// Event streams under load. On the real `brelk serve` on 127.0.0.1: 1000
// clients (and, for comparison, one) follow one session's stream (GET /v1/sessions/{id}/events) while
// events are posted to it through /v1/sessions/{id}/ingest, half of them
// deltas (numbered and sent, never stored) and half `notice` events
// (stored). Each event carries the moment of its post on the monotonic
// clock; a client notes when its frame arrives.
//   - Latency: one event at a time, the next once every client has the last:
//     p50/p99 from the post to each client's receipt, deltas and stored
//     events apart.
//   - Throughput: events posted back to back in batches of 32 (as a run's
//     mirror sends them): events per second until every client has all the
//     stored ones, frames delivered per second, deltas a lagging client lost.
// In process, over a real server state: the cost of one delta of a
// sub-agent whose transcript is ~100 MB (the session is refreshed from its
// transcript after every event), beside a small sub-agent transcript and a
// ~100 MB top-level one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "log/rec.h"
#include "surface/events.h"
#include "tests/support/raw_http.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/server_state_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// What all clients saw, merged under one lock after each read.
struct Tally {
  std::mutex mutex;
  std::vector<double> delta_ms, stored_ms;  // receipt - post, per client and event
  bool keep_delays = true;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> deltas{0};
  std::atomic<std::uint64_t> stored{0};
  std::atomic<int> subscribed{0};
  std::atomic<int> failed{0};
};

// One follower of the stream: reads the reply head, then the chunked body,
// frame by frame ("id: N\ndata: {...}\n\n"). The posted moment is the
// member "t" of the event's data.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  Follower(asio::io_context& io, Tally& tally, int port, std::string request)
      : socket_(io), tally_(tally), port_(port), request_(std::move(request)) {}

  void start() {
    auto self = shared_from_this();
    socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
                          [self](boost::system::error_code ec) {
                            if (ec) return self->fail();
                            asio::async_write(self->socket_, asio::buffer(self->request_),
                                              [self](boost::system::error_code ec, std::size_t) {
                                                if (ec) return self->fail();
                                                self->read();
                                              });
                          });
  }
  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  void fail() { ++tally_.failed; }

  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buffer_), [self](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      self->take(std::string_view(self->buffer_.data(), n), steady_us());
      self->read();
    });
  }

  void take(std::string_view bytes, std::int64_t now) {
    raw_.append(bytes);
    if (!head_done_) {
      auto end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (raw_.compare(0, 12, "HTTP/1.1 200") != 0) return fail();
      head_done_ = true;
      raw_.erase(0, end + 4);
      ++tally_.subscribed;
    }
    // De-chunk what is complete.
    for (;;) {
      auto line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) break;
      const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) break;
      body_.append(raw_, line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
    std::vector<double> deltas, stored;
    std::size_t pos = 0;
    for (;;) {
      auto end = body_.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string_view frame(body_.data() + pos, end - pos);
      pos = end + 2;
      auto t = frame.find("\"t\":");
      if (t == std::string_view::npos) continue;  // keep-alive or another event
      const std::int64_t posted = std::stoll(std::string(frame.substr(t + 4, 20)));
      const double ms = static_cast<double>(now - posted) / 1000.0;
      if (frame.find("\"type\":\"assistant.delta\"") != std::string_view::npos) {
        deltas.push_back(ms);
      } else {
        stored.push_back(ms);
      }
    }
    body_.erase(0, pos);
    if (deltas.empty() && stored.empty()) return;
    tally_.frames += deltas.size() + stored.size();
    if (tally_.keep_delays) {
      std::lock_guard lock(tally_.mutex);
      tally_.delta_ms.insert(tally_.delta_ms.end(), deltas.begin(), deltas.end());
      tally_.stored_ms.insert(tally_.stored_ms.end(), stored.begin(), stored.end());
    }
    tally_.deltas += deltas.size();
    tally_.stored += stored.size();
  }

  tcp::socket socket_;
  Tally& tally_;
  int port_;
  std::string request_;
  std::array<char, 65536> buffer_;
  std::string raw_, body_;
  bool head_done_ = false;
};

struct StreamRig {
  const int followers_count;
  TempDir home;
  std::unique_ptr<testing::ServeProcess> serve;
  std::string session;
  Tally tally;
  asio::io_context io;
  std::vector<std::shared_ptr<Follower>> followers;
  std::vector<std::thread> threads;

  explicit StreamRig(int followers_count) : followers_count(followers_count) {
    testing::write_serve_config(home.path(), "http://127.0.0.1:9/v1");
    serve = std::make_unique<testing::ServeProcess>(testing::ServeOptions{.home = home.path()});
    auto created = call("POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
    session = std::string(json::parse(created.body).at("id").as_string());
    const std::string request = "GET /v1/sessions/" + session + "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + serve->token() + "\r\n\r\n";
    for (int i = 0; i < followers_count; ++i) {
      followers.push_back(std::make_shared<Follower>(io, tally, serve->port(), request));
      followers.back()->start();
    }
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~StreamRig() {
    asio::post(io, [this] {
      for (auto& f : followers) f->close();
    });
    for (auto& t : threads) t.join();
  }

  testing::RawResponse call(const char* method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + serve->token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return testing::http_request(serve->port(), method, target, headers, body);
  }

  // Events i..i+n-1: even ones deltas, odd ones notices, each stamped now.
  bool ingest(int first, int n) {
    json::array events;
    for (int i = first; i < first + n; ++i) {
      const bool delta = i % 2 == 0;
      json::object e{{"type", delta ? "assistant.delta" : "notice"}, {"run_id", nullptr}, {"t", steady_us()}};
      if (delta) {
        e["text"] = "слово ";
        e["kind"] = "content";
      } else {
        e["text"] = "заметка";
      }
      events.push_back(std::move(e));
    }
    return call("POST", "/v1/sessions/" + session + "/ingest", json::serialize(json::object{{"events", events}}))
               .status == 200;
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until || tally.failed) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

void BM_FollowersLatency(benchmark::State& state) {
  StreamRig rig(static_cast<int>(state.range(0)));
  if (!rig.wait_until([&] { return rig.tally.subscribed == rig.followers_count; })) {
    state.SkipWithError("followers did not subscribe");
    return;
  }
  constexpr int kEvents = 200;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      if (!rig.ingest(i, 1)) state.SkipWithError("ingest refused");
      const std::uint64_t expected = static_cast<std::uint64_t>(i + 1) * rig.followers_count;
      if (!rig.wait_until([&] { return rig.tally.frames >= expected; })) {
        state.SkipWithError("frames missing");
        break;
      }
    }
  }
  std::lock_guard lock(rig.tally.mutex);
  state.counters["delta_p50_ms"] = percentile(rig.tally.delta_ms, 0.5);
  state.counters["delta_p99_ms"] = percentile(rig.tally.delta_ms, 0.99);
  state.counters["stored_p50_ms"] = percentile(rig.tally.stored_ms, 0.5);
  state.counters["stored_p99_ms"] = percentile(rig.tally.stored_ms, 0.99);
  state.counters["events"] = kEvents;
}
BENCHMARK(BM_FollowersLatency)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(1000);

void BM_FollowersThroughput(benchmark::State& state) {
  StreamRig rig(static_cast<int>(state.range(0)));
  rig.tally.keep_delays = false;
  if (!rig.wait_until([&] { return rig.tally.subscribed == rig.followers_count; })) {
    state.SkipWithError("followers did not subscribe");
    return;
  }
  constexpr int kEvents = 3200;
  constexpr int kBatch = 32;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; i += kBatch) {
      if (!rig.ingest(i, kBatch)) state.SkipWithError("ingest refused");
    }
    const auto posted = std::chrono::steady_clock::now();
    const std::uint64_t stored = static_cast<std::uint64_t>(kEvents / 2) * rig.followers_count;
    if (!rig.wait_until([&] { return rig.tally.stored >= stored; })) state.SkipWithError("stored events missing");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["post_seconds"] = std::chrono::duration<double>(posted - start).count();
  }
  state.counters["events_per_second"] = kEvents / seconds;
  state.counters["frames_per_second"] = static_cast<double>(rig.tally.frames) / seconds;
  state.counters["deltas_lost_pct"] =
      100.0 * (1.0 - static_cast<double>(rig.tally.deltas) / (kEvents / 2.0 * rig.followers_count));
}
BENCHMARK(BM_FollowersThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(1)->Arg(1000);

// A transcript of about `mb` megabytes: meta (with `parent`), one user
// message, then turns of a `run` call and its 4 KB result.
void write_large_transcript(const std::filesystem::path& path, const std::string& parent, std::size_t mb) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << testing::lines_of({testing::meta(parent), testing::user("задача")});
  const std::string text(4000, 'x');
  std::size_t written = 0;
  for (int turn = 0; written < mb * 1000 * 1000; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    Rec call = Rec::Assistant{.ts = 200, .tool_calls = {Call{id, "run", R"({"command":"cat big"})"}}};
    Rec result = Rec::ToolResult{.ts = 201, .call_id = id, .tool = "run", .argv = {"cat", "big"}, .exit = 0,
                                 .bytes = text.size(), .ms = 1, .body = {text}};
    const std::string lines = testing::lines_of({call, result});
    out << lines;
    written += lines.size();
  }
}

// One delta emitted into a session whose transcript is `mb` MB; `parent`
// empty: a top-level session.
void delta_cost(benchmark::State& state, const std::string& parent, std::size_t mb) {
  testing::ServerStateFixture fx;
  const std::string id = "1700000000-7";
  write_large_transcript(std::filesystem::path(fx.state->config.sessions_dir) / (id + ".jsonl"), parent, mb);
  fx.add_session(id, SessionState::kIdle, std::nullopt,
                 parent.empty() ? std::nullopt : std::optional<std::string>(parent));
  ServerState& server = *fx.state;
  for (auto _ : state) {
    auto emitted = testing::run_awaitable(
        emit_event(server, id, std::nullopt, std::string("assistant.delta"), json::object{{"text", "слово "}}));
    if (!emitted) state.SkipWithError("emit failed");
  }
  state.counters["transcript_mb"] =
      static_cast<double>(std::filesystem::file_size(std::filesystem::path(fx.state->config.sessions_dir) /
                                                     (id + ".jsonl"))) /
      1e6;
}

void BM_DeltaOfSubAgent100MB(benchmark::State& state) { delta_cost(state, "1700000000-1", 100); }
BENCHMARK(BM_DeltaOfSubAgent100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DeltaOfSubAgentSmall(benchmark::State& state) { delta_cost(state, "1700000000-1", 0); }
BENCHMARK(BM_DeltaOfSubAgentSmall)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_DeltaOfTopLevel100MB(benchmark::State& state) { delta_cost(state, "", 100); }
BENCHMARK(BM_DeltaOfTopLevel100MB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace brelk
