// Posting messages to the real `brelk serve` on 127.0.0.1, its runs talking
// to the scripted model server: post -> 202 for a message that starts a run
// (a fresh session each), for one that joins a run held by a gated `run`
// call (one session), and a bare GET /v1/model round trip as the baseline;
// the difference is the harness's share of a post. Then post -> the run's
// first model request (its arrival as the model server logs it), and posts
// per second from concurrent clients to one session and to many. Last, a
// client-side tool called 100 times in one run by a client that answers each
// `tool.requested` at once: from the event's receipt, and from the result's
// post (the server's share), to the model's next request. And the server's
// CPU time per created and answered session beside 10 and 5,000 sessions
// already in its sessions directory (BRELK_BENCH_BRELK names another build's
// brelk to measure beside this one). And the server's memory for one answer
// line of 10 MiB, and for five.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench/process_cpu.h"
#include "bench/process_memory.h"

#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::http_request;

struct Rig {
  TempDir home;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<testing::ServeProcess> serve;
  int counter = 0;

  // `before_start` fills the home before the server starts; `program` is
  // the brelk to run, the build's when empty.
  explicit Rig(const std::string& script,
               const std::function<void(const std::filesystem::path&)>& before_start = {},
               const std::string& program = "") {
    model = std::make_unique<testing::ModelServer>(script);
    testing::write_serve_config(home.path(), model->base_url());
    if (before_start) before_start(home.path());
    serve = std::make_unique<testing::ServeProcess>(
        testing::ServeOptions{.env = {{"BRELK_API_KEY", "bench"}},
                              .home = home.path(),
                              .program = program});
  }
  testing::RawResponse call(const char* method, const std::string& target,
                            const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer " + serve->token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return http_request(serve->port(), method, target, headers, body);
  }
  std::string next_id() { return "1-" + std::to_string(++counter); }
  std::string create() {
    auto r = call("POST", "/v1/sessions", R"({"command_id":")" + next_id() + R"(","surface":"web"})");
    return std::string(json::parse(r.body).at("id").as_string());
  }
  int post(const std::string& session) {
    return call("POST", "/v1/sessions/" + session + "/messages",
                R"({"command_id":")" + next_id() + R"(","text":"bench"})")
        .status;
  }
};

std::string text_script(int n) {
  json::array replies;
  for (int i = 0; i < n; ++i) replies.push_back(json::object{{"kind", "text"}, {"content", "ok"}});
  return json::serialize(replies);
}

void BM_GetModelBaseline(benchmark::State& state) {
  Rig rig(text_script(1));
  for (auto _ : state) benchmark::DoNotOptimize(rig.call("GET", "/v1/model").status);
}
BENCHMARK(BM_GetModelBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_PostStartsRun(benchmark::State& state) {
  Rig rig(text_script(400));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = rig.create();
    state.ResumeTiming();
    if (rig.post(session) != 202) state.SkipWithError("post refused");
  }
}
BENCHMARK(BM_PostStartsRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PostJoinsRun(benchmark::State& state) {
  TempDir gate_dir;
  const std::filesystem::path gate = gate_dir.path() / "gate";
  json::object args{{"command", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done"}};
  json::array replies{
      json::object{{"kind", "tool_calls"},
                   {"calls", json::array{json::object{{"name", "run"}, {"arguments", args}}}}},
      json::object{{"kind", "text"}, {"content", "ok"}}};
  Rig rig(json::serialize(replies));
  const std::string session = rig.create();
  rig.post(session);
  rig.model->wait_for_requests(1);
  for (auto _ : state) {
    if (rig.post(session) != 202) state.SkipWithError("post refused");
  }
  std::ofstream(gate) << "open";
}
BENCHMARK(BM_PostJoinsRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

std::int64_t steady_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The time is that from sending the post to the model server's receipt of
// the run's first request; the 202 comes back in between. Each run ends
// before the next post.
void BM_PostToFirstModelRequest(benchmark::State& state) {
  constexpr int kPosts = 200;
  Rig rig(text_script(kPosts));
  std::vector<double> delays_ms;
  std::size_t requests = 0;
  for (auto _ : state) {
    const std::string session = rig.create();
    testing::SessionEvents events(rig.serve->port(), rig.serve->token(), session);
    const std::int64_t sent = steady_us();
    if (rig.post(session) != 202) state.SkipWithError("post refused");
    const auto logged = rig.model->wait_for_requests(++requests);
    const double ms = static_cast<double>(logged[requests - 1].mono_us - sent) / 1000.0;
    delays_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    // Runs one at a time: the next post does not share the server with this run's end.
    events.next("run.finished");
  }
  state.counters["p50_ms"] = percentile(delays_ms, 0.5);
  state.counters["p99_ms"] = percentile(delays_ms, 0.99);
}
BENCHMARK(BM_PostToFirstModelRequest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// `clients` threads post `per_client` messages each, every one to its own
// fresh session (each post starts a run) or all to one session whose run is
// held in a `run` call (each post joins it). One iteration; posts_per_second
// is over the wall time until the last 202.
void posts_per_second(benchmark::State& state, bool one_session) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = 100;
  const int posts = clients * per_client;
  TempDir gate_dir;
  const std::filesystem::path gate = gate_dir.path() / "gate";
  json::array replies;
  if (one_session) {
    json::object args{{"command", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done"}};
    replies.push_back(
        json::object{{"kind", "tool_calls"},
                     {"calls", json::array{json::object{{"name", "run"}, {"arguments", args}}}}});
  }
  for (int i = 0; i < posts + 1; ++i)
    replies.push_back(json::object{{"kind", "text"}, {"content", "ok"}});
  Rig rig(json::serialize(replies));
  std::vector<std::string> sessions;
  if (one_session) {
    sessions.push_back(rig.create());
    rig.post(sessions[0]);
    rig.model->wait_for_requests(1);
  } else {
    for (int i = 0; i < posts; ++i) sessions.push_back(rig.create());
  }
  std::vector<std::vector<std::string>> ids(clients);
  for (int c = 0; c < clients; ++c) {
    for (int i = 0; i < per_client; ++i) ids[c].push_back("2-" + std::to_string(c * per_client + i + 1));
  }
  std::atomic<int> refused{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_client; ++i) {
          const std::string& session = one_session ? sessions[0] : sessions[c * per_client + i];
          auto r = rig.call("POST", "/v1/sessions/" + session + "/messages",
                            R"({"command_id":")" + ids[c][i] + R"(","text":"bench"})");
          if (r.status != 202 && refused++ == 0)
            fprintf(stderr, "refused: %d %s\n", r.status, r.body.c_str());
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  if (refused) state.SkipWithError("a post was refused");
  state.counters["posts_per_second"] = benchmark::Counter(posts, benchmark::Counter::kIsRate);
  std::ofstream(gate) << "open";
}

void BM_PostsPerSecondOneSession(benchmark::State& state) { posts_per_second(state, true); }
BENCHMARK(BM_PostsPerSecondOneSession)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(1)
    ->Arg(8);

void BM_PostsPerSecondManySessions(benchmark::State& state) { posts_per_second(state, false); }
BENCHMARK(BM_PostsPerSecondManySessions)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(1)
    ->Arg(8);

void BM_ToolRequestedToNextModelRequest(benchmark::State& state) {
  constexpr int kCalls = 100;
  json::array replies;
  for (int i = 1; i <= kCalls; ++i) {
    replies.push_back(json::object{
        {"kind", "tool_calls"},
        {"calls", json::array{json::object{{"name", "pick"}, {"id", "call-" + std::to_string(i)}}}}});
  }
  replies.push_back(json::object{{"kind", "text"}, {"content", "ok"}});
  Rig rig(json::serialize(replies));
  const std::string session = rig.create();
  auto tools = rig.call(
      "PUT", "/v1/sessions/" + session + "/tools",
      R"({"tools":[{"type":"function","function":{"name":"pick","parameters":{"type":"object"}}}]})");
  if (tools.status != 200) state.SkipWithError("tools refused");
  std::vector<std::int64_t> received, sent;
  for (auto _ : state) {
    testing::SessionEvents events(rig.serve->port(), rig.serve->token(), session);
    rig.post(session);
    for (int i = 0; i < kCalls; ++i) {
      json::value requested = events.next("tool.requested");
      received.push_back(steady_us());
      if (requested.is_null()) {
        state.SkipWithError("no tool.requested");
        break;
      }
      const std::string target = "/v1/sessions/" + session + "/runs/" +
                                 std::string(requested.at("run_id").as_string()) + "/tools/" +
                                 std::string(requested.at("call_id").as_string()) + "/result";
      sent.push_back(steady_us());
      if (rig.call("POST", target, R"({"text":"42","exit":0})").status != 200)
        state.SkipWithError("result refused");
    }
    events.next("run.finished");
  }
  const auto logged = rig.model->wait_for_requests(kCalls + 1);
  std::vector<double> from_event_ms, server_ms;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    from_event_ms.push_back(static_cast<double>(logged[i + 1].mono_us - received[i]) / 1000.0);
    server_ms.push_back(static_cast<double>(logged[i + 1].mono_us - sent[i]) / 1000.0);
  }
  state.counters["p50_ms"] = percentile(from_event_ms, 0.5);
  state.counters["p99_ms"] = percentile(from_event_ms, 0.99);
  state.counters["server_p50_ms"] = percentile(server_ms, 0.5);
  state.counters["server_p99_ms"] = percentile(server_ms, 0.99);
}
BENCHMARK(BM_ToolRequestedToNextModelRequest)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `count` finished command-line sessions of three records each, as many a
// long-used data directory holds.
void plant_sessions(const std::filesystem::path& home, int count) {
  const std::filesystem::path dir = home / "data" / "sessions";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    std::ofstream(dir / ("1700000000-" + std::to_string(i) + ".jsonl"))
        << R"({"kind":"meta","ts":1700000000,"model":"","parent":""})"
           "\n"
        << R"({"kind":"user","ts":1700000000,"text":"старая задача","source":"cli","parts":[]})"
           "\n"
        << R"({"kind":"done","ts":1700000001,"status":"ok","turns":1})"
           "\n";
  }
}

// The server's CPU time (threads that ended included) per session created,
// posted to and answered, one at a time, beside `range(0)` other sessions.
void BM_ServeCpuPerAnsweredSession(benchmark::State& state) {
  constexpr int kSessions = 40;
  const int beside = static_cast<int>(state.range(0));
  const char* program = std::getenv("BRELK_BENCH_BRELK");
  Rig rig(
      text_script(kSessions), [&](const std::filesystem::path& home) { plant_sessions(home, beside); },
      program ? program : "");
  for (auto _ : state) {
    const double cpu_before = bench::total_cpu_seconds(rig.serve->pid());
    for (int i = 0; i < kSessions; ++i) {
      const std::string session = rig.create();
      testing::SessionEvents events(rig.serve->port(), rig.serve->token(), session);
      if (rig.post(session) != 202) state.SkipWithError("post refused");
      if (events.next("run.finished").is_null()) state.SkipWithError("no run.finished");
    }
    const double cpu = bench::total_cpu_seconds(rig.serve->pid()) - cpu_before;
    state.counters["cpu_ms_per_session"] = cpu * 1000.0 / kSessions;
  }
}
BENCHMARK(BM_ServeCpuPerAnsweredSession)
    ->Arg(10)
    ->Arg(5000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One answer line of 10 MiB (a single content delta, as a model that writes
// a whole file in one piece sends it), streamed to one follower, `answers`
// times over in one server, a run after another, each in a session of its
// own: the server's anonymous
// memory (RssAnon) at rest before, its peak above that while the first run
// goes (sampled every millisecond) and the peak of all, and what it holds
// once each run is over and the session idle. BRELK_BENCH_BRELK runs another
// build's server (the one before a change, say).
void BM_HugeAnswerLineMemory(benchmark::State& state) {
  const int answers = static_cast<int>(state.range(0));
  constexpr int kPieces = 10 * 1024;  // of 1 KiB each
  const std::string piece(1024, 'x');
  json::array replies;
  for (int i = 0; i < answers; ++i) {
    json::array frames{R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
                       "\n\n",
                       R"(data: {"choices":[{"index":0,"delta":{"content":")",
                       json::object{{"text", piece}, {"repeat", kPieces}},
                       "\"}}]}\n\n",
                       R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
                       R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"
                       "\n\n",
                       "data: [DONE]\n\n"};
    replies.push_back(json::object{{"kind", "sse"}, {"frames", frames}});
  }
  const char* other = std::getenv("BRELK_BENCH_BRELK");
  Rig rig(json::serialize(replies), {}, other ? other : "");
  const pid_t pid = rig.serve->pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double at_rest = bench::status_mib(pid, "RssAnon:");
  double first_peak = 0, peak = 0;
  std::vector<double> after;
  for (auto _ : state) {
    for (int i = 0; i < answers; ++i) {
      // A session of its own each: the next answer would not fit in a
      // context that holds the last.
      const std::string session = rig.create();
      std::atomic<bool> following{true};
      std::thread follower([&] {
        testing::RawConnection stream(rig.serve->port());
        stream.send("GET /v1/sessions/" + session + "/events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "Authorization: Bearer " + rig.serve->token() + "\r\n\r\n");
        while (following && stream.read_some(200)) {
        }
      });
      const auto idle = [&] {
        auto r = rig.call("GET", "/v1/sessions/" + session);
        return r.status == 200 && json::parse(r.body).at("state") == "idle";
      };
      if (rig.post(session) != 202) return state.SkipWithError("post refused");
      std::atomic<bool> going{true};
      double run_peak = 0;
      std::thread sampler([&] {
        while (going) {
          run_peak = std::max(run_peak, bench::status_mib(pid, "RssAnon:"));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!idle() && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      going = false;
      sampler.join();
      following = false;
      follower.join();
      if (i == 0) first_peak = run_peak;
      peak = std::max(peak, run_peak);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      after.push_back(bench::status_mib(pid, "RssAnon:"));
      std::fprintf(stderr, "answer %d: peak %.1f MiB, %.1f MiB after its run\n", i + 1, run_peak,
                   after.back());
    }
  }
  state.counters["at_rest_mib"] = at_rest;
  state.counters["first_peak_rise_mib"] = first_peak - at_rest;
  state.counters["peak_mib"] = peak;
  state.counters["after_first_mib"] = after.empty() ? 0 : after.front();
  state.counters["after_last_mib"] = after.empty() ? 0 : after.back();
}
BENCHMARK(BM_HugeAnswerLineMemory)
    ->ArgName("answers")
    ->Arg(1)
    ->Arg(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace brelk
