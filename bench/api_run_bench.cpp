// API runs as the server carries them, against the scripted model server on
// loopback, over a real server state (SQLite store, blocking pool):
// - BM_ApiRunTurns: one whole API run per iteration (start_api_run: handle,
//   broker, user record, the agent, every event numbered, stored and
//   broadcast, the session settled idle). `harness_ms_per_turn` subtracts
//   the mean time of bare streamed calls measured first, as turn_bench.cpp
//   does for a terminal run, so the two figures sit side by side.
// - BM_IdleSessionsAfterARunEach: 100 sessions, one run each, then idle;
//   the process's resident memory before and after (`rss_mb`,
//   `rss_growth_mb`) and per session.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "bench/bare_call.h"
#include "bench/process_memory.h"
#include "model/llm.h"
#include "tests/support/surface/run_test_fixture.h"

namespace brelk {
namespace {

using bench::bare_call_ms;
using bench::rss_mib;

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 100;
constexpr int kIdleSessions = 100;

boost::json::object text_reply() { return {{"kind", "text"}, {"content", "Готово."}}; }

std::string script(int baseline_calls, int runs) {
  boost::json::array replies;
  for (int i = 0; i < baseline_calls + runs + 5; ++i) replies.push_back(text_reply());
  return boost::json::serialize(replies);
}

void BM_ApiRunTurns(benchmark::State& state) {
  testing::ModelServer server(script(30, kRuns));
  testing::RunFixture fx(server.base_url());
  const double baseline = bare_call_ms(fx.state->model_client, fx.state->config.loaded());
  int run_number = 0;
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "bench-" + std::to_string(++run_number);
    fx.add_session(id);
    ApiRunStart start = fx.applied(id, "r" + std::to_string(run_number), "задача");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    fx.run(std::move(start));
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.PauseTiming();
    (void)fx.broadcast(id);
    (void)fx.published();
    if (testing::room_record(*fx.state, id).state != SessionState::kIdle)
      state.SkipWithError("run did not settle");
    state.ResumeTiming();
  }
  state.counters["server_ms_per_call"] = baseline;
  if (run_number > 0) state.counters["harness_ms_per_turn"] = total_ms / run_number - baseline;
}
BENCHMARK(BM_ApiRunTurns)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

void BM_IdleSessionsAfterARunEach(benchmark::State& state) {
  for (auto _ : state) {
    testing::ModelServer server(script(0, kIdleSessions));
    testing::RunFixture fx(server.base_url());
    const double before = rss_mib();
    for (int i = 0; i < kIdleSessions; ++i) {
      const std::string id = "idle-" + std::to_string(i);
      fx.add_session(id);
      fx.run(fx.applied(id, "r" + std::to_string(i), "задача"));
      (void)fx.broadcast(id);
      (void)fx.published();
    }
    const double after = rss_mib();
    state.counters["rss_mb"] = after;
    state.counters["rss_growth_mb"] = after - before;
    state.counters["kb_per_session"] = (after - before) * 1024.0 / kIdleSessions;
  }
}
BENCHMARK(BM_IdleSessionsAfterARunEach)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace brelk
