// Event streams under load, on the real `brelk serve` on 127.0.0.1 with
// 1000 clients (and, for comparison, one) following one session's stream
// (GET /v1/sessions/{id}/events). Every timed event carries a moment of the
// monotonic clock in its text ("[t=<us>]"); a client notes when its frame
// arrives.
//   - Latency: events posted through /v1/sessions/{id}/ingest one at a
//     time, the next once every client has the last, half deltas
//     (numbered and sent, never stored) and half `notice` events (stored):
//     p50/p99 from the post to each client's receipt, apart.
//   - Throughput: the same posted back to back in batches of 32 (as a run's
//     mirror sends them): events per second until every client has all the
//     stored ones, frames delivered per second, deltas a lagging client lost.
//   - Cost per delta: batches of 32 deltas ingested into a session whose
//     transcript is tiny or ~100 MB, top-level or a sub-agent's, each batch
//     once every client has the last: the server's CPU time per delta.
//   - Model delta to clients: a real run of a posted message whose answer
//     the scripted model server streams, each delta stamped with the model
//     server's moment of writing it: p50/p99 to each client's receipt.
// The server is the real program in a child process, spoken to over HTTP
// only; transcripts are written into its sessions directory the way a
// sub-agent's own process writes them.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

#include "bench/process_cpu.h"
#include "log/rec.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::ip::tcp;

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// How a timed event carries its moment: "[t=<steady_clock us>]" in its text.
std::string stamp_text(std::int64_t us) { return "[t=" + std::to_string(us) + "]"; }

// What all clients saw, merged under one lock after each read.
struct Tally {
  std::mutex mutex;
  std::vector<double> delta_ms, stored_ms;  // receipt - stamp, per client and stamp
  bool keep_delays = true;
  std::atomic<std::uint64_t> frames{0};  // deltas and notices
  std::atomic<std::uint64_t> deltas{0};
  std::atomic<std::uint64_t> stored{0};  // notices
  std::atomic<std::uint64_t> ends{0};    // run.finished
  std::atomic<int> subscribed{0};
  std::atomic<int> failed{0};
};

// One follower of the stream: reads the reply head, then the chunked body,
// frame by frame ("id: N\ndata: {...}\n\n"). Stamps are read from deltas
// (several when the server joined deltas) and notices; the answer's other
// events, whose text repeats the deltas', only count.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  Follower(asio::io_context& io, Tally& tally, int port, std::string request)
      : socket_(io), tally_(tally), port_(port), request_(std::move(request)) {}

  void start() {
    auto self = shared_from_this();
    socket_.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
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

  static void read_stamps(std::string_view frame, std::int64_t now, std::vector<double>& into) {
    for (auto at = frame.find("[t="); at != std::string_view::npos; at = frame.find("[t=", at + 3)) {
      const std::int64_t stamped = std::stoll(std::string(frame.substr(at + 3, 20)));
      into.push_back(static_cast<double>(now - stamped) / 1000.0);
    }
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
    std::uint64_t delta_frames = 0, stored_frames = 0, ends = 0;
    std::size_t pos = 0;
    for (;;) {
      auto end = body_.find("\n\n", pos);
      if (end == std::string::npos) break;
      std::string_view frame(body_.data() + pos, end - pos);
      pos = end + 2;
      if (frame.find("\"type\":\"assistant.delta\"") != std::string_view::npos) {
        ++delta_frames;
        read_stamps(frame, now, deltas);
      } else if (frame.find("\"type\":\"notice\"") != std::string_view::npos) {
        ++stored_frames;
        read_stamps(frame, now, stored);
      } else if (frame.find("\"type\":\"run.finished\"") != std::string_view::npos) {
        ++ends;
      }
    }
    body_.erase(0, pos);
    if (tally_.keep_delays && (!deltas.empty() || !stored.empty())) {
      std::lock_guard lock(tally_.mutex);
      tally_.delta_ms.insert(tally_.delta_ms.end(), deltas.begin(), deltas.end());
      tally_.stored_ms.insert(tally_.stored_ms.end(), stored.begin(), stored.end());
    }
    tally_.frames += delta_frames + stored_frames;
    tally_.deltas += delta_frames;
    tally_.stored += stored_frames;
    tally_.ends += ends;
  }

  tcp::socket socket_;
  Tally& tally_;
  int port_;
  std::string request_;
  std::array<char, 65536> buffer_;
  std::string raw_, body_;
  bool head_done_ = false;
};

// The real server (its runs against the scripted model server when a script
// is given, else against an address nobody answers) and the followers of
// one session's stream, read by four threads of this process.
struct StreamRig {
  TempDir home;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<testing::ServeProcess> serve;
  Tally tally;
  int followers_count = 0;
  asio::io_context io;
  std::vector<std::shared_ptr<Follower>> followers;
  std::vector<std::thread> threads;

  explicit StreamRig(std::optional<std::string> model_script = std::nullopt) {
    if (model_script) model = std::make_unique<testing::ModelServer>(*model_script);
    testing::write_serve_config(home.path(), model ? model->base_url() : "http://127.0.0.1:9/v1");
    serve = std::make_unique<testing::ServeProcess>(
        testing::ServeOptions{.env = {{"BRELK_API_KEY", "bench"}}, .home = home.path()});
  }
  ~StreamRig() {
    asio::post(io, [this] {
      for (auto& f : followers) f->close();
    });
    for (auto& t : threads) t.join();
  }

  testing::RawResponse call(const char* method, const std::string& target,
                            const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + serve->token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return testing::http_request(serve->port(), method, target, headers, body);
  }

  std::string create_session() {
    auto created = call("POST", "/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
    return std::string(json::parse(created.body).at("id").as_string());
  }

  // `count` clients follow the session from its start; false when they did
  // not all get their stream.
  bool follow(const std::string& session, int count) {
    followers_count = count;
    const std::string request = "GET /v1/sessions/" + session +
                                "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + serve->token() + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      followers.push_back(std::make_shared<Follower>(io, tally, serve->port(), request));
      followers.back()->start();
    }
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    return wait_until([&] { return tally.subscribed == followers_count; });
  }

  bool ingest(const std::string& session, json::array events) {
    return call("POST", "/v1/sessions/" + session + "/ingest",
                json::serialize(json::object{{"events", events}}))
               .status == 200;
  }

  bool wait_until(const std::function<bool()>& done,
                  std::chrono::seconds guard = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until || tally.failed) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

// A delta or a notice as a run's mirror posts it, stamped now.
json::object stamped_event(bool delta) {
  json::object e{{"type", delta ? "assistant.delta" : "notice"}, {"run_id", nullptr}};
  if (delta) {
    e["text"] = "слово " + stamp_text(steady_us());
    e["kind"] = "content";
  } else {
    e["text"] = "заметка " + stamp_text(steady_us());
  }
  return e;
}

// Events i..i+n-1: even ones deltas, odd ones notices.
json::array mixed_events(int first, int n) {
  json::array events;
  for (int i = first; i < first + n; ++i) events.push_back(stamped_event(i % 2 == 0));
  return events;
}

void BM_FollowersLatency(benchmark::State& state) {
  StreamRig rig;
  const std::string session = rig.create_session();
  if (!rig.follow(session, static_cast<int>(state.range(0)))) {
    state.SkipWithError("followers did not subscribe");
    return;
  }
  constexpr int kEvents = 200;
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      if (!rig.ingest(session, mixed_events(i, 1))) state.SkipWithError("ingest refused");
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
BENCHMARK(BM_FollowersLatency)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(1)
    ->Arg(1000);

void BM_FollowersThroughput(benchmark::State& state) {
  StreamRig rig;
  rig.tally.keep_delays = false;
  const std::string session = rig.create_session();
  if (!rig.follow(session, static_cast<int>(state.range(0)))) {
    state.SkipWithError("followers did not subscribe");
    return;
  }
  constexpr int kEvents = 3200;
  constexpr int kBatch = 32;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; i += kBatch) {
      if (!rig.ingest(session, mixed_events(i, kBatch))) state.SkipWithError("ingest refused");
    }
    const auto posted = std::chrono::steady_clock::now();
    const std::uint64_t stored = static_cast<std::uint64_t>(kEvents / 2) * rig.followers_count;
    if (!rig.wait_until([&] { return rig.tally.stored >= stored; }))
      state.SkipWithError("stored events missing");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["post_seconds"] = std::chrono::duration<double>(posted - start).count();
  }
  state.counters["events_per_second"] = kEvents / seconds;
  state.counters["frames_per_second"] = static_cast<double>(rig.tally.frames) / seconds;
  state.counters["deltas_lost_pct"] = 100.0 * (1.0 - static_cast<double>(rig.tally.deltas) /
                                                         (kEvents / 2.0 * rig.followers_count));
}
BENCHMARK(BM_FollowersThroughput)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(1)
    ->Arg(1000);

// A transcript of about `mb` megabytes: meta (with `parent`), one user
// message, then turns of a `run` call and its 4 KB result.
void write_large_transcript(const std::filesystem::path& path, const std::string& parent,
                            std::size_t mb) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << testing::lines_of({testing::meta(parent), testing::user("задача")});
  const std::string text(4000, 'x');
  std::size_t written = 0;
  for (int turn = 0; written < mb * 1000 * 1000; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    Rec call = Rec::Assistant{.ts = 200, .tool_calls = {Call{id, "run", R"({"command":"cat big"})"}}};
    Rec result = Rec::ToolResult{.ts = 201,
                                 .call_id = id,
                                 .tool = "run",
                                 .argv = {"cat", "big"},
                                 .exit = 0,
                                 .bytes = text.size(),
                                 .ms = 1,
                                 .body = {text}};
    const std::string lines = testing::lines_of({call, result});
    out << lines;
    written += lines.size();
  }
}

constexpr const char* kParent = "1700000000-1";

// The server's CPU time per delta ingested into a session whose transcript
// is ~range(0) MB, a sub-agent's when range(1) is 1, while range(2)
// clients follow it. Batches of 32 (the mirror's), each once every client
// has the last, so no client lags and loses deltas; at least 10 batches and
// 3 s, at most 100 batches. Before each batch the transcript grows by one
// answer, as a sub-agent's own process writes it between its streamed
// answers: a server that reads the transcript again after a change pays
// for it here once per 32 deltas.
void BM_DeltaCost(benchmark::State& state) {
  const auto mb = static_cast<std::size_t>(state.range(0));
  const bool sub_agent = state.range(1) != 0;
  const int count = static_cast<int>(state.range(2));
  StreamRig rig;
  rig.tally.keep_delays = false;
  const std::string session = "1700000000-7";
  const auto transcript = rig.serve->data_dir() / "sessions" / (session + ".jsonl");
  write_large_transcript(transcript, sub_agent ? kParent : "", mb);
  // The first ingest registers the session from its transcript.
  if (!rig.ingest(session, json::array{stamped_event(false)}))
    return state.SkipWithError("registration refused");
  if (!rig.follow(session, count)) return state.SkipWithError("followers did not subscribe");
  constexpr int kBatch = 32;
  std::uint64_t sent = 0;
  double cpu_seconds = 0, seconds = 0;
  for (auto _ : state) {
    const double cpu_before = bench::cpu_seconds(rig.serve->pid());
    const auto start = std::chrono::steady_clock::now();
    do {
      std::ofstream(transcript, std::ios::binary | std::ios::app)
          << testing::lines_of({testing::answer("готово")});
      json::array batch;
      for (int i = 0; i < kBatch; ++i) batch.push_back(stamped_event(true));
      if (!rig.ingest(session, std::move(batch))) return state.SkipWithError("ingest refused");
      sent += kBatch;
      if (!rig.wait_until([&] { return rig.tally.deltas >= sent * count; })) {
        return state.SkipWithError("deltas missing");
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while ((sent < 10 * kBatch || seconds < 3) && sent < 100 * kBatch);
    cpu_seconds = bench::cpu_seconds(rig.serve->pid()) - cpu_before;
  }
  state.counters["transcript_mb"] = static_cast<double>(std::filesystem::file_size(transcript)) / 1e6;
  state.counters["deltas"] = static_cast<double>(sent);
  state.counters["server_cpu_ms_per_delta"] = cpu_seconds * 1000 / static_cast<double>(sent);
  state.counters["wall_ms_per_delta"] = seconds * 1000 / static_cast<double>(sent);
}
BENCHMARK(BM_DeltaCost)
    ->ArgNames({"mb", "sub_agent", "clients"})
    ->ArgsProduct({{0, 100}, {0, 1}, {1, 1000}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A posted message whose answer the model streams in 1,000 content deltas,
// one every range(1) ms (2: a fast model; 10: a brisk one; 20: about 50 tokens a second), each stamped with the model server's moment of
// writing it, while range(0) clients follow the session: p50/p99 from that
// write to each client's receipt, deltas a lagging client lost, and the
// server's CPU time per delta over the whole run.
void BM_ModelDeltaToFollowers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto gap_ms = state.range(1);
  constexpr int kDeltas = 1000;
  json::array content;
  for (int i = 0; i < kDeltas; ++i) content.emplace_back("[t=@T@] ");
  const json::array script{
      json::object{{"kind", "text"}, {"stamp", "@T@"}, {"delay_ms", gap_ms}, {"content", content}}};
  StreamRig rig(json::serialize(script));
  const std::string session = rig.create_session();
  if (!rig.follow(session, count)) return state.SkipWithError("followers did not subscribe");
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double cpu_before = bench::cpu_seconds(rig.serve->pid());
    if (rig.call("POST", "/v1/sessions/" + session + "/messages",
                 R"({"command_id":"1-2","text":"пиши"})")
            .status != 202) {
      return state.SkipWithError("post refused");
    }
    if (!rig.wait_until([&] { return rig.tally.ends >= static_cast<std::uint64_t>(count); },
                        std::chrono::seconds(300))) {
      return state.SkipWithError("the run did not finish for every client");
    }
    cpu_seconds = bench::cpu_seconds(rig.serve->pid()) - cpu_before;
  }
  std::lock_guard lock(rig.tally.mutex);
  const double expected = static_cast<double>(kDeltas) * count;
  state.counters["deltas_lost_pct"] = 100.0 *
                                      (1.0 - static_cast<double>(rig.tally.delta_ms.size()) / expected);
  state.counters["frames_per_delta"] = static_cast<double>(rig.tally.deltas) / expected;
  state.counters["delta_p50_ms"] = percentile(rig.tally.delta_ms, 0.5);
  state.counters["delta_p99_ms"] = percentile(rig.tally.delta_ms, 0.99);
  state.counters["delta_max_ms"] = rig.tally.delta_ms.empty()
                                       ? 0
                                       : *std::max_element(rig.tally.delta_ms.begin(),
                                                           rig.tally.delta_ms.end());
  state.counters["server_cpu_ms_per_delta"] = cpu_seconds * 1000 / kDeltas;
}
BENCHMARK(BM_ModelDeltaToFollowers)
    ->ArgNames({"clients", "gap_ms"})
    ->ArgsProduct({{1, 1000}, {2, 10, 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace brelk
