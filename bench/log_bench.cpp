// Session log files: appends with their flush to stable storage, and opening
// (validating) or reading back a large transcript.
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "log/log_read.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The body is 40 lines mixing Cyrillic, tabs, quotes and newlines: ten lines of 51 bytes and
// thirty of 52, so bytes is 2070 before serialization. The number n sets both the timestamp and
// the call id, so records differ.
Rec tool_result(std::uint64_t n) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "строка вывода " + std::to_string(i) + "\tпуть=/tmp/x \"ок\"\n";
  return Rec::ToolResult{.ts = 1765700000 + n,
                         .call_id = "call_" + std::to_string(n),
                         .tool = "run",
                         .argv = {R"({"cmd":"ls -la /tmp"})"},
                         .exit = 0,
                         .bytes = text.size(),
                         .ms = 12,
                         .body = {text},
                         .parts = {}};
}

Rec assistant(std::uint64_t n) {
  return Rec::Assistant{.ts = 1765700000 + n,
                        .text = "Сейчас посмотрю каталог.",
                        .tool_calls = {{"call_" + std::to_string(n), "run", R"({"cmd":"ls"})"}},
                        .reasoning = "Нужно увидеть файлы."};
}

// Appends a short assistant reply per iteration; each costs one fdatasync.
void BM_AppendWithFlush(benchmark::State& state) {
  // Declared before the log so that it is destroyed after it; the directory outlives the open log.
  TempDir dir;
  auto log = open_session_log(dir.path(), "bench", "", std::nullopt);
  if (!log) {
    state.SkipWithError(log.error().message().c_str());
    return;
  }
  // Starts at 0 and is incremented before use, so the first appended record is number 1. All
  // iterations append to the one log opened above, outside the timing.
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!append_record(**log, assistant(++n))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendWithFlush)->Unit(benchmark::kMicrosecond);

// About 100 MB of alternating tool results and assistant replies.
void write_large_log(const std::filesystem::path& path) {
  std::string content = serialize_rec(Rec::Meta{.ts = 1765700000}) + "\n";
  // The size is checked before each record, so the file ends past 100 MiB by at most one record.
  // Even n gives a tool result, odd n an assistant reply.
  for (std::uint64_t n = 0; content.size() < 100u * 1024 * 1024; ++n) {
    // This overload appends to content, which is what moves the loop towards its limit.
    serialize_rec(n % 2 ? assistant(n) : tool_result(n), content);
    content += '\n';
  }
  (void)write_file(path, content);
}

void BM_OpenLargeLog(benchmark::State& state) {
  TempDir dir;
  write_large_log(dir.path() / "big.jsonl");
  for (auto _ : state) {
    // The session id has to match the big.jsonl written above. The result goes out of scope in
    // each pass, so its destruction is timed too.
    auto log = open_session_log(dir.path(), "big", "", std::nullopt);
    if (!log) state.SkipWithError(log.error().message().c_str());
  }
  // Measured after the loop, so this read is not timed.
  auto size = read_file(dir.path() / "big.jsonl")->size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// A fixed count keeps the library from calling the function again with growing counts, each call
// writing the large file anew.
BENCHMARK(BM_OpenLargeLog)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadLargeLog(benchmark::State& state) {
  TempDir dir;
  write_large_log(dir.path() / "big.jsonl");
  // Shared by all iterations, so notices from every pass accumulate here; they are not printed.
  std::ostringstream notices;
  std::size_t records = 0;
  for (auto _ : state) {
    auto read = read_log_lines(dir.path() / "big.jsonl", notices);
    if (!read) state.SkipWithError(read.error().message().c_str());
    records = read->size();
  }
  // The count comes from the last pass, not a sum over passes.
  state.counters["records"] = static_cast<double>(records);
  auto size = read_file(dir.path() / "big.jsonl")->size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadLargeLog)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace brelk
