// Sessions as they grow: the harness's time per turn at turn 1 and turn 200
// of one session and on a transcript of about 100 MB (its old tool results
// cleared by a `ctx` record, so the request stays small and only the
// transcript is large), measured in process against the scripted model
// server; then, through the real program, a resumed run of that 100 MB
// session and of one of about 4 KB (wall time and peak memory of `brelk
// run`, whose reply comes at once, so the time is that of launch to first
// request plus one short reply), the peak memory of a 3-turn task, and the start-up of
// `brelk help`. Transcripts are generated in a temp dir before each timed
// loop.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "bench/sampled_run.h"
#include "config/cfg.h"
#include "log/log.h"
#include "platform/fs.h"
#include "runtime/agent.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

boost::json::object text_reply() { return {{"kind", "text"}, {"content", "Готово."}}; }
boost::json::object run_reply() {
  return {{"kind", "tool_calls"},
          {"calls", boost::json::array{{{"name", "run"}, {"arguments", {{"command", "echo bench"}}}}}}};
}

std::string script_of(int text_replies, int tool_replies_first = 0) {
  boost::json::array script;
  for (int i = 0; i < tool_replies_first; ++i) script.push_back(run_reply());
  for (int i = 0; i < text_replies; ++i) script.push_back(text_reply());
  return boost::json::serialize(script);
}

fs::path write_config(const fs::path& dir, const std::string& base_url) {
  fs::create_directories(dir / "tools");
  const fs::path file = dir / "config.toml";
  (void)write_file(
      file, fmt::format("base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
                        "tools_dir = \"{}\"\nskills_dir = \"{}\"\nreview_min_turns = 1000000\n"
                        "[memory]\nenabled = false\n",
                        base_url, (dir / "s").string(), (dir / "mail").string(),
                        (dir / "tools").string(), (dir / "skills").string()));
  return file;
}

// A session of `turns` earlier turns (user, assistant with one `run` call,
// its result of `result_bytes`, usage); with results, one `ctx` record at
// the end clears them all.
void write_history(const fs::path& file, int turns, std::size_t result_bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  auto put = [&](const Rec& r) { out << serialize_rec(r) << '\n'; };
  put(Rec::Meta{.ts = 1});
  put(Rec::System{.ts = 1, .text = "Ты — агент."});
  const std::string body(result_bytes, 'r');
  Rec::Ctx ctx{.ts = 2, .action = "clear"};
  for (int i = 0; i < turns; ++i) {
    const std::string id = fmt::format("c{}", i);
    put(Rec::User{.ts = 1, .text = fmt::format("задача {}", i), .source = "cli"});
    put(Rec::Assistant{.ts = 1, .text = "смотрю", .tool_calls = {{id, "run", R"({"command":"ls"})"}}});
    put(Rec::ToolResult{.ts = 1,
                        .call_id = id,
                        .tool = "run",
                        .argv = {R"({"command":"ls"})"},
                        .exit = 0,
                        .bytes = body.size(),
                        .body = {body}});
    put(Rec::Assistant{.ts = 1, .text = "готово"});
    if (result_bytes > 0) ctx.cleared[id] = "[вырезано]";
  }
  if (result_bytes > 0) {
    ctx.elided = ctx.cleared.size();
    put(ctx);
  }
}

// One run per iteration (one text reply) in one session holding `turns`
// earlier turns of `result_bytes` results each, after a first run that is
// not timed; reports ms per turn.
void BM_TurnOfAGrownSession(benchmark::State& state, int turns, std::size_t result_bytes) {
  testing::ModelServer server(script_of(static_cast<int>(state.max_iterations) + 5));
  TempDir dir;
  const Config config = *load_config(write_config(dir.path(), server.base_url()));
  fs::create_directories(config.sessions_dir);
  write_history(fs::path(config.sessions_dir) / "grown.jsonl", turns, result_bytes);
  const LlmClient client = *build_llm_http_client("k");
  OutputSink quiet([](std::string_view) {});
  auto log = open_session_log(config.sessions_dir, "grown", "", std::nullopt);
  if (!log) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  // One run on the open log: its time in seconds, or an error.
  auto one_run = [&]() -> Result<double> {
    (void)append_record(**log, Rec::User{1, "ещё", "cli", {}});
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
    const auto start = Clock::now();
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto outcome = future.get();
    if (!*outcome) return outcome->error();
    return seconds;
  };
  // The first run on a freshly opened log builds its working context from
  // the whole transcript, as a resumed session does (BM_ResumeASession);
  // it is reported apart, and the timed runs are the turns after it.
  auto first = one_run();
  if (!first) {
    state.SkipWithError(first.error().message().c_str());
    return;
  }
  state.counters["first_run_ms"] = *first * 1000;
  for (auto _ : state) {
    auto seconds = one_run();
    if (!seconds) {
      state.SkipWithError(seconds.error().message().c_str());
      break;
    }
    state.SetIterationTime(*seconds);
  }
  state.counters["transcript_mib"] =
      static_cast<double>(fs::file_size(fs::path(config.sessions_dir) / "grown.jsonl")) / (1 << 20);
}
BENCHMARK_CAPTURE(BM_TurnOfAGrownSession, turn_1, 0, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_TurnOfAGrownSession, turn_200, 199, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK_CAPTURE(BM_TurnOfAGrownSession, transcript_100mb, 1000, 100 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// `brelk <args>` under /usr/bin/time: wall seconds and peak resident KiB.
struct Measured {
  int exit_code = -1;
  double seconds = 0;
  double peak_mib = 0;
  Clock::time_point launched;
};

// The program measured: BRELK_BENCH_BRELK when set (another build of it,
// for rounds that alternate two builds), else the one built here.
std::string measured_exe() {
  const char* other = std::getenv("BRELK_BENCH_BRELK");
  return other && *other ? std::string(other) : testing::brelk_exe();
}

Measured measure(const std::vector<std::string>& args, const fs::path& config, const fs::path& home) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%e %M", measured_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildOptions options;
  options.env = {{"HOME", home.string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"BRELK_CONFIG", config.string()},
                 {"BRELK_API_KEY", "k"}};
  const auto start = Clock::now();
  auto r = testing::run_child(argv, options);
  Measured m;
  m.launched = start;
  m.exit_code = r.exit_code;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto line = r.err.rfind('\n', r.err.size() >= 2 ? r.err.size() - 2 : 0);
  double elapsed = 0, kib = 0;
  if (std::sscanf(r.err.c_str() + (line == std::string::npos ? 0 : line + 1), "%lf %lf", &elapsed,
                  &kib) == 2) {
    m.peak_mib = kib / 1024;
  }
  return m;
}

// A resumed run of a session of `turns` earlier turns with `result_bytes`
// results (written once, before the first iteration). `first_request_ms`:
// the median time from launch to the model server's receipt of the request.
void BM_ResumeASession(benchmark::State& state, int turns, std::size_t result_bytes) {
  TempDir dir;
  double peak = 0;
  double mib = 0;
  std::vector<double> to_request_ms;
  for (auto _ : state) {
    state.PauseTiming();
    testing::ModelServer server(script_of(1));
    const fs::path config = write_config(dir.path(), server.base_url());
    fs::create_directories(dir.path() / "s");
    const fs::path file = dir.path() / "s" / "big.jsonl";
    if (!fs::exists(file)) write_history(file, turns, result_bytes);
    mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
    state.ResumeTiming();
    Measured m = measure({"run", "--session", "big", "ещё"}, config, dir.path());
    state.SetIterationTime(m.seconds);
    if (m.exit_code != 0) {
      state.SkipWithError("brelk run failed");
      break;
    }
    peak = std::max(peak, m.peak_mib);
    const auto requests = server.requests();
    if (!requests.empty()) {
      const auto launched_us =
          std::chrono::duration_cast<std::chrono::microseconds>(m.launched.time_since_epoch()).count();
      to_request_ms.push_back(static_cast<double>(requests.front().mono_us - launched_us) / 1000);
    }
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["transcript_mib"] = mib;
  if (!to_request_ms.empty()) {
    std::sort(to_request_ms.begin(), to_request_ms.end());
    state.counters["first_request_ms"] = to_request_ms[to_request_ms.size() / 2];
  }
}
// The reference: a session of about 4 KB.
BENCHMARK_CAPTURE(BM_ResumeASession, session_4kb, 12, 0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_ResumeASession, session_100mb, 1000, 100 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Peak memory beside the wall time: resident (the kernel's high-water mark)
// and the program's own, anonymous memory (RssAnon, sampled while it runs).
void BM_ThreeTurnTask(benchmark::State& state) {
  TempDir dir;
  double peak = 0;
  double peak_anon = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::ModelServer server(script_of(1, 2));
    const fs::path config = write_config(dir.path(), server.base_url());
    state.ResumeTiming();
    const bench::SampledRun run = bench::run_sampled(
        {measured_exe(), "run", "--new", "три хода"},
        {"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "BRELK_CONFIG=" + config.string(),
         "BRELK_API_KEY=k"});
    state.SetIterationTime(run.seconds);
    if (run.exit_code != 0) {
      state.SkipWithError("brelk run failed");
      break;
    }
    peak = std::max(peak, run.peak_rss_mib);
    peak_anon = std::max(peak_anon, run.peak_anon_mib);
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["peak_anon_mib"] = peak_anon;
}
BENCHMARK(BM_ThreeTurnTask)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HelpStartup(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    Measured m = measure({"help"}, dir.path() / "config.toml", dir.path());
    state.SetIterationTime(m.seconds);
  }
}
BENCHMARK(BM_HelpStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace brelk
