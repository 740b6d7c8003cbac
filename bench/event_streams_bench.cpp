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
//   - Fan-out against a reference relay: the same for 2,000 deltas 10 ms
//     apart, in interleaved rounds with a bare relay of four threads that
//     reads the same model stream and writes the same frames to as many
//     clients: each figure and the server's CPU per delivered frame as a
//     ratio to the relay's in the same round.
// The server is the real program in a child process, spoken to over HTTP
// only; transcripts are written into its sessions directory the way a
// sub-agent's own process writes them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/process_cpu.h"
#include "bench/process_memory.h"
#include "log/rec.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

namespace json = boost::json;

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

// Seconds on the CPU of `threads` so far.
double threads_cpu_seconds(std::vector<std::thread>& threads) {
  double total = 0;
  for (auto& t : threads) {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &used) == 0) {
      total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
  }
  return total;
}

// What the clients of one reading thread saw.
struct alignas(64) ReaderTally {
  std::mutex mutex;
  std::vector<double> delta_ms, stored_ms;  // receipt - stamp, per client and stamp; guarded by mutex
  std::atomic<std::uint64_t> frames{0};     // deltas and notices
  std::atomic<std::uint64_t> deltas{0};
  std::atomic<std::uint64_t> stored{0};  // notices
  std::atomic<std::uint64_t> ends{0};    // run.finished
  std::atomic<int> subscribed{0};
  std::atomic<int> failed{0};
};

// What all clients saw, summed over the reading threads.
struct Delays {
  std::vector<double> delta_ms, stored_ms;
};

// One follower's connection: the reply head, then the chunked body, frame
// by frame ("id: N\ndata: {...}\n\n"). Stamps are read from deltas (several
// when the server joined deltas) and notices; the answer's other events,
// whose text repeats the deltas', only count.
class FollowerConnection {
 public:
  FollowerConnection(int fd, ReaderTally& tally, const bool& keep_delays)
      : fd_(fd), tally_(tally), keep_delays_(keep_delays) {}
  FollowerConnection(const FollowerConnection&) = delete;
  FollowerConnection& operator=(const FollowerConnection&) = delete;
  ~FollowerConnection() { ::close(fd_); }

  int fd() const { return fd_; }

  // Reads what the socket has; false once the connection is over.
  bool read(char* buffer, std::size_t size) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    take(std::string_view(buffer, static_cast<std::size_t>(n)), steady_us());
    return true;
  }

 private:
  static void read_stamps(std::string_view frame, std::int64_t now, std::vector<double>& into) {
    for (auto at = frame.find("[t="); at != std::string_view::npos; at = frame.find("[t=", at + 3)) {
      std::int64_t stamped = 0;
      for (std::size_t i = at + 3; i < frame.size() && frame[i] >= '0' && frame[i] <= '9'; ++i) {
        stamped = stamped * 10 + (frame[i] - '0');
      }
      into.push_back(static_cast<double>(now - stamped) / 1000.0);
    }
  }

  // De-chunks `bytes` into body_.
  void dechunk(std::string_view bytes) {
    while (!bytes.empty()) {
      if (chunk_left > 0) {
        const std::size_t take = std::min(chunk_left, bytes.size());
        body_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        chunk_left -= take;
        if (chunk_left == 0) skip_ = 2;  // the CRLF after the data
        continue;
      }
      if (skip_ > 0) {
        const std::size_t take = std::min<std::size_t>(skip_, bytes.size());
        bytes.remove_prefix(take);
        skip_ -= take;
        continue;
      }
      const char c = bytes.front();
      bytes.remove_prefix(1);
      if (c == '\n') {
        chunk_left = size_;
        size_ = 0;
        if (chunk_left == 0) skip_ = 2;  // the last chunk: its CRLF
      } else if (c != '\r') {
        size_ = size_ * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
    }
  }

  void take(std::string_view bytes, std::int64_t now) {
    if (!head_done_) {
      head_.append(bytes);
      const auto end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      if (head_.compare(0, 12, "HTTP/1.1 200") != 0) {
        ++tally_.failed;
        return;
      }
      head_done_ = true;
      ++tally_.subscribed;
      bytes = std::string_view(head_).substr(end + 4);
      dechunk(bytes);
      head_.clear();
    } else {
      dechunk(bytes);
    }
    std::uint64_t delta_frames = 0, stored_frames = 0, ends = 0;
    std::size_t pos = 0;
    for (;;) {
      const auto end = body_.find("\n\n", pos);
      if (end == std::string::npos) break;
      const std::string_view frame(body_.data() + pos, end - pos);
      pos = end + 2;
      const auto type_at = frame.find(R"("type":")");
      if (type_at == std::string_view::npos) continue;
      const std::string_view type = frame.substr(type_at + 8);
      if (type.starts_with("assistant.delta\"")) {
        ++delta_frames;
        if (keep_delays_) read_stamps(frame, now, deltas_);
      } else if (type.starts_with("notice\"")) {
        ++stored_frames;
        if (keep_delays_) read_stamps(frame, now, stored_);
      } else if (type.starts_with("run.finished\"")) {
        ++ends;
      }
    }
    body_.erase(0, pos);
    if (!deltas_.empty() || !stored_.empty()) {
      std::lock_guard lock(tally_.mutex);
      tally_.delta_ms.insert(tally_.delta_ms.end(), deltas_.begin(), deltas_.end());
      tally_.stored_ms.insert(tally_.stored_ms.end(), stored_.begin(), stored_.end());
    }
    deltas_.clear();
    stored_.clear();
    if (delta_frames + stored_frames > 0) tally_.frames += delta_frames + stored_frames;
    if (delta_frames > 0) tally_.deltas += delta_frames;
    if (stored_frames > 0) tally_.stored += stored_frames;
    if (ends > 0) tally_.ends += ends;
  }

  const int fd_;
  ReaderTally& tally_;
  const bool& keep_delays_;
  bool head_done_ = false;
  std::string head_, body_;
  std::size_t size_ = 0;                 // the chunk size line read so far
  std::size_t chunk_left = 0;            // data bytes of the current chunk still to come
  std::size_t skip_ = 0;                 // CRLF bytes still to pass
  std::vector<double> deltas_, stored_;  // of one read
};

// Clients following one event stream at `port`, read by four threads of this
// process, each waiting on its own epoll set for its quarter of them, so the
// reading costs little beside what it measures and no read waits on
// another thread's.
struct FollowerPool {
  static constexpr int kReaders = 4;
  std::array<ReaderTally, kReaders> tallies;
  int followers_count = 0;
  bool keep_delays = true;  // set before follow_at

  FollowerPool() {
    for (int& ep : epolls_) ep = ::epoll_create1(EPOLL_CLOEXEC);
  }
  FollowerPool(const FollowerPool&) = delete;
  FollowerPool& operator=(const FollowerPool&) = delete;
  ~FollowerPool() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    connections_.clear();
    for (int ep : epolls_) ::close(ep);
  }

  // `count` clients send `request`; false when they did not all get their
  // stream.
  bool follow_at(int port, const std::string& request, int count) {
    followers_count = count;
    for (int r = 0; r < kReaders; ++r) threads_.emplace_back([this, r] { read_loop(r); });
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<unsigned short>(port));
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return false;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      const int r = i % kReaders;
      auto& c = connections_.emplace_back(
          std::make_unique<FollowerConnection>(fd, tallies[static_cast<std::size_t>(r)], keep_delays));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      ::epoll_ctl(epolls_[static_cast<std::size_t>(r)], EPOLL_CTL_ADD, fd, &ev);
    }
    return wait_until([&] { return subscribed() == followers_count; });
  }

  bool wait_until(const std::function<bool()>& done,
                  std::chrono::seconds guard = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until || failed()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  std::uint64_t frames() const { return sum(&ReaderTally::frames); }
  std::uint64_t deltas() const { return sum(&ReaderTally::deltas); }
  std::uint64_t stored() const { return sum(&ReaderTally::stored); }
  std::uint64_t ends() const { return sum(&ReaderTally::ends); }
  int subscribed() const { return static_cast<int>(sum(&ReaderTally::subscribed)); }
  bool failed() const { return sum(&ReaderTally::failed) > 0; }

  // Every delay noted so far.
  Delays delays() {
    Delays all;
    for (auto& t : tallies) {
      std::lock_guard lock(t.mutex);
      all.delta_ms.insert(all.delta_ms.end(), t.delta_ms.begin(), t.delta_ms.end());
      all.stored_ms.insert(all.stored_ms.end(), t.stored_ms.begin(), t.stored_ms.end());
    }
    return all;
  }

  // The CPU time of the reading threads so far.
  double readers_cpu_seconds() { return threads_cpu_seconds(threads_); }

 private:
  template <class T>
  std::uint64_t sum(std::atomic<T> ReaderTally::*field) const {
    std::uint64_t total = 0;
    for (const auto& t : tallies) total += static_cast<std::uint64_t>((t.*field).load());
    return total;
  }

  void read_loop(int reader) {
    std::vector<char> buffer(65536);
    std::array<epoll_event, 64> ready;
    while (!stop_) {
      const int n = ::epoll_wait(epolls_[static_cast<std::size_t>(reader)], ready.data(),
                                 static_cast<int>(ready.size()), 50);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<FollowerConnection*>(ready[static_cast<std::size_t>(i)].data.ptr);
        if (!c->read(buffer.data(), buffer.size())) {
          ::epoll_ctl(epolls_[static_cast<std::size_t>(reader)], EPOLL_CTL_DEL, c->fd(), nullptr);
        }
      }
    }
  }

  std::array<int, kReaders> epolls_{};
  std::vector<std::unique_ptr<FollowerConnection>> connections_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The real server (its runs against the scripted model server when a script
// is given, else against an address nobody answers) and the followers of
// one session's stream. `program` is another build's brelk to run instead
// of this build's; `worker_threads` the server's, when given.
struct StreamRig : FollowerPool {
  TempDir home;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<testing::ServeProcess> serve;

  explicit StreamRig(std::optional<std::string> model_script = std::nullopt,
                     const std::string& program = "", int worker_threads = 0) {
    if (model_script) model = std::make_unique<testing::ModelServer>(*model_script);
    testing::write_serve_config(home.path(), model ? model->base_url() : "http://127.0.0.1:9/v1");
    testing::ServeOptions options{.env = {{"BRELK_API_KEY", "bench"}},
                                  .home = home.path(),
                                  .program = program};
    if (worker_threads > 0) options.env["BRELK_WORKER_THREADS"] = std::to_string(worker_threads);
    serve = std::make_unique<testing::ServeProcess>(std::move(options));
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
    const std::string request = "GET /v1/sessions/" + session +
                                "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + serve->token() + "\r\n\r\n";
    return follow_at(serve->port(), request, count);
  }

  bool ingest(const std::string& session, json::array events) {
    return call("POST", "/v1/sessions/" + session + "/ingest",
                json::serialize(json::object{{"events", events}}))
               .status == 200;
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
      if (!rig.wait_until([&] { return rig.frames() >= expected; })) {
        state.SkipWithError("frames missing");
        break;
      }
    }
  }
  Delays delays = rig.delays();
  state.counters["delta_p50_ms"] = percentile(delays.delta_ms, 0.5);
  state.counters["delta_p99_ms"] = percentile(delays.delta_ms, 0.99);
  state.counters["stored_p50_ms"] = percentile(delays.stored_ms, 0.5);
  state.counters["stored_p99_ms"] = percentile(delays.stored_ms, 0.99);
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
  rig.keep_delays = false;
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
    if (!rig.wait_until([&] { return rig.stored() >= stored; }))
      state.SkipWithError("stored events missing");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["post_seconds"] = std::chrono::duration<double>(posted - start).count();
  }
  state.counters["events_per_second"] = kEvents / seconds;
  state.counters["frames_per_second"] = static_cast<double>(rig.frames()) / seconds;
  state.counters["deltas_lost_pct"] = 100.0 * (1.0 - static_cast<double>(rig.deltas()) /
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
  rig.keep_delays = false;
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
      if (!rig.wait_until([&] { return rig.deltas() >= sent * count; })) {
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
    if (!rig.wait_until([&] { return rig.ends() >= static_cast<std::uint64_t>(count); },
                        std::chrono::seconds(300))) {
      return state.SkipWithError("the run did not finish for every client");
    }
    cpu_seconds = bench::cpu_seconds(rig.serve->pid()) - cpu_before;
  }
  Delays delays = rig.delays();
  const double expected = static_cast<double>(kDeltas) * count;
  state.counters["deltas_lost_pct"] = 100.0 *
                                      (1.0 - static_cast<double>(delays.delta_ms.size()) / expected);
  state.counters["frames_per_delta"] = static_cast<double>(rig.deltas()) / expected;
  state.counters["delta_p50_ms"] = percentile(delays.delta_ms, 0.5);
  state.counters["delta_p99_ms"] = percentile(delays.delta_ms, 0.99);
  state.counters["delta_max_ms"] =
      delays.delta_ms.empty() ? 0 : *std::max_element(delays.delta_ms.begin(), delays.delta_ms.end());
  state.counters["server_cpu_ms_per_delta"] = cpu_seconds * 1000 / kDeltas;
}
BENCHMARK(BM_ModelDeltaToFollowers)
    ->ArgNames({"clients", "gap_ms"})
    ->ArgsProduct({{1, 1000}, {2, 10, 20}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The reference the fan-out is measured against: a bare relay of four
// writing threads. It reads the model's stream itself, frames each delta as
// the server's stream frames it (one body chunk), and writes it to every
// follower's socket with blocking writes, what piled up meanwhile in one
// write. No session, no transcript, no store: what any relay must do.
class ReferenceRelay {
 public:
  static constexpr int kWriters = 4;

  ReferenceRelay() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    port_ = ntohs(at.sin_port);
  }
  ReferenceRelay(const ReferenceRelay&) = delete;
  ReferenceRelay& operator=(const ReferenceRelay&) = delete;
  ~ReferenceRelay() {
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }

  // Takes `count` followers on a thread of its own, each answered with the
  // stream's head once its request has come.
  void accept(int count) {
    acceptor_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        sockets_.push_back(fd);
        write_all(fd, {std::string_view(kHead)});
      }
    });
  }

  // Streams the model's answer (the scripted server at `model_port`) to
  // every follower; returns once all of it is written.
  bool relay(int model_port) {
    acceptor_.join();
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back([this, w] { write_share(w); });
    bool read = false;
    threads.emplace_back([this, model_port, &read] {
      read = read_model(model_port);
      add_cpu();
    });
    for (auto& t : threads) t.join();
    return read;
  }

  // The CPU time of the relay's reading and writing threads.
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
      "transfer-encoding: chunked\r\n\r\n";

  static std::string chunk_of(const std::string& frame) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    return size + frame + "\r\n";
  }

  std::string frame_of(std::string_view type, const std::string& members) {
    ++seq_;
    return chunk_of("id: " + std::to_string(seq_) + "\ndata: {\"seq\":" + std::to_string(seq_) +
                    R"(,"session_id":"relay","run_id":"run","type":")" + std::string(type) + "\"," +
                    members + "}\n\n");
  }

  void publish(std::string chunk, bool last = false) {
    {
      std::lock_guard lock(mutex_);
      chunks_.push_back(std::make_shared<const std::string>(std::move(chunk)));
      done_ = last;
    }
    ready_.notify_all();
  }

  static bool write_all(int fd, std::vector<std::string_view> pieces) {
    std::size_t first = 0;
    while (first < pieces.size()) {
      std::array<iovec, 64> iov;
      const std::size_t count = std::min(iov.size(), pieces.size() - first);
      for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<char*>(pieces[first + i].data());
        iov[i].iov_len = pieces[first + i].size();
      }
      msghdr message{};
      message.msg_iov = iov.data();
      message.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      while (n > 0) {
        const auto take = std::min(static_cast<std::size_t>(n), pieces[first].size());
        pieces[first].remove_prefix(take);
        n -= static_cast<ssize_t>(take);
        if (pieces[first].empty()) ++first;
      }
      while (first < pieces.size() && pieces[first].empty()) ++first;
    }
    return true;
  }

  void write_share(int share) {
    std::vector<int> mine;
    for (std::size_t i = static_cast<std::size_t>(share); i < sockets_.size(); i += kWriters) {
      mine.push_back(sockets_[i]);
    }
    std::size_t next = 0;
    for (bool finished = false; !finished;) {
      std::vector<std::shared_ptr<const std::string>> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return chunks_.size() > next; });
        batch.assign(chunks_.begin() + static_cast<std::ptrdiff_t>(next), chunks_.end());
        next = chunks_.size();
        finished = done_;
      }
      std::vector<std::string_view> pieces;
      for (const auto& chunk : batch) pieces.emplace_back(*chunk);
      for (int fd : mine) write_all(fd, pieces);
    }
    add_cpu();
  }

  // Reads the model's event stream and publishes each content delta.
  bool read_model(int model_port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<unsigned short>(model_port));
    bool ended = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      const std::string body =
          R"({"model":"test-model","stream":true,"messages":[{"role":"user","content":"пиши"}]})";
      const std::string request =
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      write_all(fd, {std::string_view(request)});
      ended = read_answer(fd);
    }
    ::close(fd);
    publish(frame_of("run.finished",
                     R"("error":null,"status":")" + std::string(ended ? "ok" : "error") + "\""));
    publish("0\r\n\r\n", true);
    return ended;
  }

  bool read_answer(int fd) {
    std::string raw, body;
    bool head_done = false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      raw.append(buffer, static_cast<std::size_t>(n));
      if (!head_done) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        raw.erase(0, end + 4);
        head_done = true;
      }
      for (;;) {
        const auto line_end = raw.find("\r\n");
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(raw.substr(0, line_end), nullptr, 16);
        if (raw.size() < line_end + 2 + size + 2) break;
        body.append(raw, line_end + 2, size);
        raw.erase(0, line_end + 2 + size + 2);
      }
      std::size_t pos = 0;
      for (auto end = body.find("\n\n"); end != std::string::npos; end = body.find("\n\n", pos)) {
        std::string_view frame(body.data() + pos, end - pos);
        pos = end + 2;
        if (!frame.starts_with("data: ")) continue;
        frame.remove_prefix(6);
        if (frame == "[DONE]") return true;
        const json::value chunk = json::parse(frame);
        const json::array& choices = chunk.at("choices").as_array();
        if (choices.empty()) continue;
        const json::value* content = choices[0].at("delta").as_object().if_contains("content");
        if (!content || !content->is_string() || content->as_string().empty()) continue;
        publish(frame_of("assistant.delta",
                         R"("kind":"content","text":)" + json::serialize(content->as_string())));
      }
      body.erase(0, pos);
    }
  }

  void add_cpu() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    std::lock_guard lock(mutex_);
    cpu_seconds_ += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<int> sockets_;  // written by the acceptor, then read by the writers
  std::uint64_t seq_ = 0;     // the model reader's
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::shared_ptr<const std::string>> chunks_;  // guarded by mutex_
  bool done_ = false;                                       // guarded by mutex_
  double cpu_seconds_ = 0;                                  // guarded by mutex_
};

// What one round of the fan-out gave, for the server or the relay.
struct FanOutRound {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double lost_pct = 0;
  double cpu_us_per_frame = 0;          // of the server, or of the relay
  double readers_cpu_us_per_frame = 0;  // of this benchmark's four reading threads
};

FanOutRound figures_of(FollowerPool& pool, int deltas, double cpu, double readers_cpu) {
  Delays all = pool.delays();
  std::vector<double>& delays = all.delta_ms;
  const double frames = static_cast<double>(std::max<std::size_t>(delays.size(), 1));
  FanOutRound r;
  r.lost_pct = 100.0 * (1.0 - static_cast<double>(delays.size()) /
                                  (static_cast<double>(deltas) * pool.followers_count));
  r.p50_ms = percentile(delays, 0.5);
  r.p99_ms = percentile(delays, 0.99);
  r.max_ms = delays.empty() ? 0 : delays.back();  // sorted by percentile()
  r.cpu_us_per_frame = cpu * 1e6 / frames;
  r.readers_cpu_us_per_frame = readers_cpu * 1e6 / frames;
  return r;
}

// The scripted answer of `deltas` content deltas, `gap_ms` apart, each
// stamped with the model server's moment of writing it.
// Waits until the session's record says its run has ended.
bool pool_idle(StreamRig& rig, const std::string& session) {
  return rig.wait_until(
      [&] {
        auto r = rig.call("GET", "/v1/sessions/" + session);
        return r.status == 200 && json::parse(r.body).at("state") == "idle";
      },
      std::chrono::seconds(60));
}

// The connections process `pid`, a server listening on `port`, has not
// closed yet: its sockets that the kernel lists as that port's, or that it
// no longer lists as TCP at all (a connection the client reset stays open
// until the server closes it).
int held_connections(pid_t pid, int port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::map<std::string, bool> listed;  // socket inode → a connection of `port`
  for (const char* table : {"/net/tcp", "/net/tcp6", "/net/udp", "/net/udp6", "/net/unix"}) {
    const bool tcp = std::string_view(table).starts_with("/net/tcp");
    const bool unix_table = std::string_view(table) == "/net/unix";
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      if (unix_table) {
        if (f.size() > 6) listed[f[6]] = false;
        continue;
      }
      if (f.size() < 10) continue;
      const auto colon = f[1].rfind(':');
      const bool ours = tcp && colon != std::string::npos &&
                        std::stoi(f[1].substr(colon + 1), nullptr, 16) == port && f[3] != "0A";
      listed[f[9]] = ours;
    }
  }
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (!target.starts_with("socket:[")) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    const auto it = listed.find(inode);
    if (it == listed.end() || it->second) ++count;
  }
  return count;
}

// glibc's own account of the server's heap, asked through gdb: the bytes
// its arenas hold from the system and the bytes in use ("in use" less than
// "held" is free memory the allocator keeps). None when gdb cannot attach.
std::optional<std::pair<double, double>> heap_account(const testing::ServeProcess& serve) {
  const std::size_t before = serve.stderr_text().size();
  const std::string command = "gdb -p " + std::to_string(serve.pid()) +
                              " -batch -ex 'call (void)malloc_stats()' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::istringstream in(serve.stderr_text().substr(before));
  std::string line;
  std::optional<double> held, used;
  bool total = false;
  while (std::getline(in, line)) {
    total = total || line.starts_with("Total");
    const auto value = [&line] {
      return std::stod(line.substr(line.find('=') + 1)) / (1024.0 * 1024.0);
    };
    if (total && line.find("system bytes") != std::string::npos) held = value();
    if (total && line.find("in use bytes") != std::string::npos) used = value();
  }
  if (!held || !used) return std::nullopt;
  return std::pair{*held, *used};
}

// One server through range(0) series, each a run of range(2) deltas
// range(3) ms apart streamed to range(1) followers that then go away, in
// one session (range(4) 0) or a fresh session each series (1): the
// server's anonymous memory once each series has ended (the run closed,
// its streams gone: the server holds no more sockets than before the
// followers came), against the first. What an ended run or stream left
// behind would add a step per series. BRELK_BENCH_BRELK runs another
// build's server; BRELK_BENCH_HEAP_PROBE=1 also prints glibc's account of
// the heap after each series (gdb attaches for it).
void BM_SeriesMemory(benchmark::State& state) {
  const int series = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const int deltas = static_cast<int>(state.range(2));
  const int gap_ms = static_cast<int>(state.range(3));
  const bool fresh = state.range(4) != 0;
  json::array script;
  for (int i = 0; i < series; ++i) {
    json::array content;
    for (int d = 0; d < deltas; ++d) content.emplace_back("слово ");
    script.push_back(json::object{{"kind", "text"}, {"delay_ms", gap_ms}, {"content", content}});
  }
  const char* other = std::getenv("BRELK_BENCH_BRELK");
  StreamRig rig(json::serialize(script), other ? other : "");
  const auto request_of = [&](const std::string& session) {
    return "GET /v1/sessions/" + session + "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "Authorization: Bearer " + rig.serve->token() + "\r\n\r\n";
  };
  std::string session = rig.create_session();
  const bool probe = std::getenv("BRELK_BENCH_HEAP_PROBE") != nullptr;
  const pid_t pid = rig.serve->pid();
  std::vector<double> anon, gone_s;
  for (auto _ : state) {
    for (int i = 0; i < series; ++i) {
      if (fresh && i > 0) {
        auto created = rig.call("POST", "/v1/sessions",
                                R"({"command_id":"1-)" + std::to_string(i + 1) +
                                    R"(","surface":"web"})");
        session = std::string(json::parse(created.body).at("id").as_string());
      }
      const std::string request = request_of(session);
      // Each fresh session's followers replay only its own run.
      const std::uint64_t runs_seen = fresh ? 1 : static_cast<std::uint64_t>(i + 1);
      {
        FollowerPool pool;
        pool.keep_delays = false;
        if (!pool.follow_at(rig.serve->port(), request, count)) {
          return state.SkipWithError("followers did not subscribe");
        }
        const std::string body = R"({"command_id":"9-)" + std::to_string(i) + R"(","text":"пиши"})";
        if (rig.call("POST", "/v1/sessions/" + session + "/messages", body).status != 202) {
          return state.SkipWithError("post refused");
        }
        // Every follower replays the earlier runs' ends first: this run's is the last.
        if (!pool.wait_until(
                [&] { return pool.ends() >= static_cast<std::uint64_t>(count) * runs_seen; },
                std::chrono::seconds(300))) {
          return state.SkipWithError("the run did not finish for every client");
        }
      }
      if (!pool_idle(rig, session)) return state.SkipWithError("the session never came back to idle");
      // The server lets go of the followers' connections once they close;
      // one that noticed only when a write failed would hold them until the
      // second keep-alive (30 s: the first write after the client's end
      // goes out and is answered by a reset).
      const auto closed_at = std::chrono::steady_clock::now();
      const int port = rig.serve->port();
      rig.wait_until([&] { return held_connections(pid, port) == 0; }, std::chrono::seconds(45));
      const int held = held_connections(pid, port);
      gone_s.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count());
      // A release of the free heap may follow the last connection's end by
      // a moment (the server waits for the connections' teardown).
      std::this_thread::sleep_for(std::chrono::seconds(1));
      anon.push_back(bench::status_mib(pid, "RssAnon:"));
      std::fprintf(stderr,
                   "series %d: RssAnon %.1f MiB (%+.1f from the first), %d connections held %.1f s "
                   "after the end\n",
                   i + 1, anon.back(), anon.back() - anon.front(), held, gone_s.back());
      if (probe) {
        if (auto heap = heap_account(*rig.serve)) {
          std::fprintf(stderr, "  heap: %.1f MiB held from the system, %.1f MiB in use\n", heap->first,
                       heap->second);
        }
        // What one more trim would give back: free memory the server's
        // own releases missed, as against pages its live blocks pin.
        const std::string trim = "gdb -p " + std::to_string(pid) +
                                 " -batch -ex 'call (int)malloc_trim(0)' >/dev/null 2>&1";
        if (std::system(trim.c_str()) == 0) {
          std::fprintf(stderr, "  RssAnon %.1f MiB after one more trim\n",
                       bench::status_mib(pid, "RssAnon:"));
        }
      }
    }
  }
  if (anon.empty()) return;
  double largest_step = 0;
  for (std::size_t i = 1; i < anon.size(); ++i)
    largest_step = std::max(largest_step, anon[i] - anon[i - 1]);
  state.counters["anon_first_mib"] = anon.front();
  state.counters["anon_last_mib"] = anon.back();
  state.counters["anon_max_mib"] = *std::max_element(anon.begin(), anon.end());
  state.counters["anon_growth_mib"] = anon.back() - anon.front();
  state.counters["anon_largest_step_mib"] = largest_step;
  state.counters["streams_gone_max_s"] = *std::max_element(gone_s.begin(), gone_s.end());
}
BENCHMARK(BM_SeriesMemory)
    ->ArgNames({"series", "clients", "deltas", "gap_ms", "fresh"})
    ->Args({8, 1000, 1000, 1, 0})
    ->Args({8, 1000, 2000, 10, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

std::string stamped_answer(int deltas, std::int64_t gap_ms) {
  json::array content;
  for (int i = 0; i < deltas; ++i) content.emplace_back("[t=@T@] ");
  return json::serialize(json::array{
      json::object{{"kind", "text"}, {"stamp", "@T@"}, {"delay_ms", gap_ms}, {"content", content}}});
}

constexpr int kFanOutThreads = ReferenceRelay::kWriters;

// One real API run streamed to `count` followers by the server `program`
// (this build's when empty), on as many worker threads as the relay has.
std::optional<FanOutRound> server_round(const std::string& program, int count, int deltas,
                                        std::int64_t gap_ms) {
  StreamRig rig(stamped_answer(deltas, gap_ms), program, kFanOutThreads);
  const std::string session = rig.create_session();
  if (!rig.follow(session, count)) return std::nullopt;
  const double cpu_before = bench::total_cpu_seconds(rig.serve->pid());
  const double readers_before = rig.readers_cpu_seconds();
  if (rig.call("POST", "/v1/sessions/" + session + "/messages", R"({"command_id":"1-2","text":"пиши"})")
          .status != 202) {
    return std::nullopt;
  }
  if (!rig.wait_until([&] { return rig.ends() >= static_cast<std::uint64_t>(count); },
                      std::chrono::seconds(300))) {
    return std::nullopt;
  }
  return figures_of(rig, deltas, bench::total_cpu_seconds(rig.serve->pid()) - cpu_before,
                    rig.readers_cpu_seconds() - readers_before);
}

// The same answer through the reference relay.
std::optional<FanOutRound> relay_round(int count, int deltas, std::int64_t gap_ms) {
  testing::ModelServer model(stamped_answer(deltas, gap_ms));
  FollowerPool pool;
  ReferenceRelay relay;
  relay.accept(count);
  if (!pool.follow_at(relay.port(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", count)) {
    return std::nullopt;
  }
  const double readers_before = pool.readers_cpu_seconds();
  if (!relay.relay(model.port())) return std::nullopt;
  if (!pool.wait_until([&] { return pool.ends() >= static_cast<std::uint64_t>(count); })) {
    return std::nullopt;
  }
  return figures_of(pool, deltas, relay.cpu_seconds(), pool.readers_cpu_seconds() - readers_before);
}

double median(std::vector<double> values) { return percentile(values, 0.5); }

// The fan-out against the reference relay in interleaved rounds: 1,000
// followers of one session, an answer of 2,000 deltas 10 ms apart, the
// server (and, with BRELK_BENCH_BEFORE naming another build's brelk, that
// one too) and the relay in turn, the order reversed every other round
// (BRELK_BENCH_ROUNDS, default 5). Medians of the rounds, and medians of
// each round's ratio to the relay, since the machine's load moves between
// rounds; each round is printed to stderr with the load average.
void BM_FanOutAgainstRelay(benchmark::State& state) {
  constexpr int kFollowers = 1000;
  constexpr int kDeltas = 2000;
  constexpr std::int64_t kGapMs = 10;
  const char* rounds_text = std::getenv("BRELK_BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 5);
  std::vector<std::pair<std::string, std::string>> variants = {{"relay", ""}, {"server", ""}};
  if (const char* before = std::getenv("BRELK_BENCH_BEFORE")) variants.emplace_back("before", before);
  std::map<std::string, std::vector<FanOutRound>> seen;
  std::map<std::string, std::map<std::string, std::vector<double>>> ratios;
  std::vector<double> loads;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::pair<std::string, std::string>> order = variants;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      std::map<std::string, FanOutRound> got;
      for (const auto& [name, program] : order) {
        double load[1] = {0};
        getloadavg(load, 1);
        loads.push_back(load[0]);
        std::optional<FanOutRound> r = name == "relay"
                                           ? relay_round(kFollowers, kDeltas, kGapMs)
                                           : server_round(program, kFollowers, kDeltas, kGapMs);
        if (!r) return state.SkipWithError((name + ": the round did not finish").c_str());
        std::fprintf(stderr,
                     "round %d %-6s load %5.2f  p50 %6.2f  p99 %7.2f  max %7.2f ms  lost %.2f%%  "
                     "cpu %.2f us/frame  readers %.2f us/frame\n",
                     round + 1, name.c_str(), load[0], r->p50_ms, r->p99_ms, r->max_ms, r->lost_pct,
                     r->cpu_us_per_frame, r->readers_cpu_us_per_frame);
        got[name] = *r;
        seen[name].push_back(*r);
      }
      const FanOutRound& relay = got["relay"];
      for (const auto& [name, r] : got) {
        if (name == "relay") continue;
        ratios[name]["p50_ratio"].push_back(r.p50_ms / relay.p50_ms);
        ratios[name]["p99_ratio"].push_back(r.p99_ms / relay.p99_ms);
        ratios[name]["max_ratio"].push_back(r.max_ms / relay.max_ms);
        ratios[name]["cpu_ratio"].push_back(r.cpu_us_per_frame / relay.cpu_us_per_frame);
      }
    }
  }
  for (const auto& [name, all] : seen) {
    const auto of = [&all](double FanOutRound::*field) {
      std::vector<double> values;
      for (const FanOutRound& r : all) values.push_back(r.*field);
      return median(values);
    };
    state.counters[name + "_p50_ms"] = of(&FanOutRound::p50_ms);
    state.counters[name + "_p99_ms"] = of(&FanOutRound::p99_ms);
    state.counters[name + "_max_ms"] = of(&FanOutRound::max_ms);
    state.counters[name + "_lost_pct"] = of(&FanOutRound::lost_pct);
    state.counters[name + "_cpu_us_per_frame"] = of(&FanOutRound::cpu_us_per_frame);
    state.counters[name + "_readers_cpu_us_per_frame"] = of(&FanOutRound::readers_cpu_us_per_frame);
  }
  for (const auto& [name, by_figure] : ratios) {
    for (const auto& [figure, values] : by_figure) state.counters[name + "_" + figure] = median(values);
  }
  state.counters["load_min"] = *std::min_element(loads.begin(), loads.end());
  state.counters["load_max"] = *std::max_element(loads.begin(), loads.end());
}
BENCHMARK(BM_FanOutAgainstRelay)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brelk
