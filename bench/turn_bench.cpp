// The harness's own cost per turn of a run, on top of the model server's
// time: each iteration is one whole run of a fresh session through
// run_agent_session against the scripted model server on loopback. The
// counter `harness_ms_per_turn` subtracts the time of the same number of
// bare streamed calls (measured before the timed loop), so what is left is
// setup, projection, estimates, records, the mirror and, for the second
// case, one `run` tool process. BM_LongContextRequest: the request body of
// a context of 300 tool turns, a turn added before each, put together from
// the texts its messages keep against written from the whole list of values.
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "bench/bare_call.h"
#include "config/cfg.h"
#include "log/log.h"
#include "model/context_document.h"
#include "model/llm.h"
#include "platform/fs.h"
#include "runtime/agent.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using bench::bare_call_ms;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 100;

boost::json::object text_reply() { return {{"kind", "text"}, {"content", "Готово."}}; }
boost::json::object run_reply() {
  return {{"kind", "tool_calls"},
          {"calls", boost::json::array{{{"name", "run"}, {"arguments", {{"command", "echo bench"}}}}}}};
}

void BM_RunTurns(benchmark::State& state, bool with_tool) {
  const int calls_per_run = with_tool ? 2 : 1;
  boost::json::array script;
  for (int i = 0; i < 30; ++i) script.push_back(text_reply());  // the baseline's
  for (int i = 0; i < kRuns + 5; ++i) {
    if (with_tool) script.push_back(run_reply());
    script.push_back(text_reply());
  }
  testing::ModelServer server(boost::json::serialize(script));
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "tools");
  const auto file = dir.path() / "config.toml";
  if (!write_file(
          file,
          fmt::format("base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
                      "tools_dir = \"{}\"\nskills_dir = \"{}\"\n[memory]\nenabled = false\n",
                      server.base_url(), (dir.path() / "s").string(), (dir.path() / "mail").string(),
                      (dir.path() / "tools").string(), (dir.path() / "skills").string()))) {
    state.SkipWithError("config not written");
    return;
  }
  const Config config = *load_config(file);
  const LlmClient client = *build_llm_http_client("k");
  const double baseline = bare_call_ms(client, config);
  OutputSink quiet([](std::string_view) {});

  int run_number = 0;
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto log = open_session_log(config.sessions_dir, "bench-" + std::to_string(++run_number), "",
                                std::nullopt);
    if (!log) {
      state.SkipWithError(log.error().message().c_str());
      break;
    }
    (void)append_record(**log, Rec::User{1, "задача", "cli", {}});
    asio::io_context io;
    RunInputs in;
    in.log = log->get();
    in.config = config;
    in.client = &client;
    in.output = &quiet;
    in.notes = &quiet;
    auto body = [](RunInputs in) -> asio::awaitable<std::optional<RunOutcome>> {
      co_return co_await run_agent_session(std::move(in));
    };
    auto future = asio::co_spawn(io, body(std::move(in)), asio::use_future);
    state.ResumeTiming();
    const auto start = Clock::now();
    io.run();
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    auto outcome = future.get();
    if (!*outcome) {
      state.SkipWithError(outcome->error().message().c_str());
      break;
    }
  }
  state.counters["server_ms_per_call"] = baseline;
  if (run_number > 0) {
    const double harness = total_ms / run_number - calls_per_run * baseline;
    state.counters["harness_ms_per_run"] = harness;
    state.counters["harness_ms_per_turn"] = harness / calls_per_run;
  }
}
BENCHMARK_CAPTURE(BM_RunTurns, no_tools, false)->Unit(benchmark::kMillisecond)->Iterations(kRuns);
BENCHMARK_CAPTURE(BM_RunTurns, one_run_call, true)->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// One tool turn of the floor's task: the call, its result and a note.
boost::json::array tool_turn(int turn) {
  const std::string id = fmt::format("call_{:08}", turn);
  return boost::json::array{
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls",
        boost::json::array{
            {{"id", id},
             {"type", "function"},
             {"function", {{"name", "run"}, {"arguments", R"({"command":"echo bench"})"}}}}}}},
      {{"role", "tool"}, {"tool_call_id", id}, {"content", "exit 0\nbench\n"}},
  };
}

void BM_LongContextRequest(benchmark::State& state, bool kept_texts) {
  constexpr int kTurns = 300;
  ContextBuilder builder;
  boost::json::array start{{{"role", "system"}, {"content", std::string(6000, 'p')}},
                           {{"role", "user"}, {"content", "задача"}}};
  for (int turn = 0; turn < kTurns; ++turn) {
    for (auto& m : tool_turn(turn)) start.push_back(m);
  }
  if (!builder.extend(std::move(start))) {
    state.SkipWithError("context not built");
    return;
  }
  Config config;
  config.model = "m";
  const std::map<std::string, std::string> cleared;
  std::size_t bytes = 0;
  int turn = kTurns;
  for (auto _ : state) {
    state.PauseTiming();
    (void)builder.extend(tool_turn(turn++));
    state.ResumeTiming();
    const PreparedContext& prepared = *builder.prepared();
    const std::string body = kept_texts
                                 ? chat_request_body(config, sent_context_messages(prepared, cleared),
                                                     {})
                                 : chat_request_body(config, context_messages(prepared, cleared), {});
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_LongContextRequest, whole_list, false)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);
BENCHMARK_CAPTURE(BM_LongContextRequest, kept_texts, true)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

}  // namespace
}  // namespace brelk
