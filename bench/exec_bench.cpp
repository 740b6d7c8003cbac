// Tool spawn and output shaping: what every tool call pays on top of the tool's
// own work. Each iteration runs one process to its end through run_process on
// a local io_context (spawn, pipes, exit wait, shaping), or shapes captured
// output alone.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "exec/exec.h"
#include "exec/shape.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

void run_once(benchmark::State& state, ExecRequest request) {
  boost::asio::io_context io;
  Result<ExecResult> result = Error("not run");
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result = co_await run_process(std::move(request)); },
      boost::asio::detached);
  io.run();
  if (!result) state.SkipWithError(result.error().message().c_str());
  benchmark::DoNotOptimize(result);
}

void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) run_once(state, tool_exec_request("true", {}));
}
BENCHMARK(BM_RunTrue)->Unit(benchmark::kMicrosecond);

void BM_RunEcho(benchmark::State& state) {
  for (auto _ : state) run_once(state, tool_exec_request("echo", {"hello", "world"}));
}
BENCHMARK(BM_RunEcho)->Unit(benchmark::kMicrosecond);

// The run tool's usual shape: a shell command with reduction and a spill dir.
void BM_RunShellCommand(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    auto req = shell_exec_request({"sh", "-c"}, "echo hello; echo warn >&2", 120, 40000);
    req.reduce_output = true;
    req.spill_dir = dir.path();
    run_once(state, std::move(req));
  }
}
BENCHMARK(BM_RunShellCommand)->Unit(benchmark::kMicrosecond);

// 10 MB of text lines: bounded capture, streamed spill, cut to 40000 characters.
void BM_Run10MBOutput(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    auto req = shell_exec_request(
        {"sh", "-c"}, "yes 'output line of a noisy build step' | head -c 10000000", 120, 40000);
    req.reduce_output = true;
    req.spill_dir = dir.path();
    run_once(state, std::move(req));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 10000000);
}
BENCHMARK(BM_Run10MBOutput)->Unit(benchmark::kMillisecond);

// Shaping alone of captured 10 MB, without and with line reduction.
void BM_Shape10MB(benchmark::State& state) {
  std::string out;
  while (out.size() < 10000000)
    out += "line " + std::to_string(out.size() % 97) + " \x1b[32mok\x1b[0m\n";
  for (auto _ : state) {
    auto shaped = shape_output(out, "", 40000, state.range(0) != 0, std::nullopt);
    benchmark::DoNotOptimize(shaped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Shape10MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelk
