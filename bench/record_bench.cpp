// Writing and strictly reading transcript lines: the cost every append and
// every reopen of a session pays per record.
#include <string>

#include <benchmark/benchmark.h>

#include "log/rec.h"

namespace brelk {
namespace {

// A tool result of typical shape: a few kilobytes of output with escapes and
// Cyrillic text, one attachment.
Rec tool_result_record() {
  std::string text;
  for (int i = 0; i < 64; ++i)
    text += "строка вывода номер " + std::to_string(i) + "\tпуть=/tmp/x \"ок\"\n";
  return Rec::ToolResult{.ts = 1765700005,
                         .call_id = "call_0",
                         .tool = "run",
                         .argv = {R"({"cmd":"ls -la /tmp"})"},
                         .exit = 0,
                         .bytes = text.size(),
                         .ms = 12,
                         .body = {text},
                         .parts = {{"image", "/tmp/shot.png", "image/png", 40213, 1280, 720}}};
}

Rec assistant_record() {
  return Rec::Assistant{.ts = 1765700004,
                        .text = "Сейчас посмотрю каталог.",
                        .tool_calls = {{"call_0", "run", R"({"cmd":"ls -la /tmp"})"}},
                        .reasoning = "Нужно увидеть файлы."};
}

void write_record(benchmark::State& state, const Rec& rec) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    serialize_rec(rec, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void read_record(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto rec = parse_rec(line);
    benchmark::DoNotOptimize(rec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_WriteToolResult(benchmark::State& state) { write_record(state, tool_result_record()); }
void BM_WriteAssistant(benchmark::State& state) { write_record(state, assistant_record()); }
void BM_ReadToolResult(benchmark::State& state) {
  read_record(state, serialize_rec(tool_result_record()));
}
void BM_ReadAssistant(benchmark::State& state) { read_record(state, serialize_rec(assistant_record())); }

// "kind" last: the reader checks the members first and reads them again.
void BM_ReadAssistantKindLast(benchmark::State& state) {
  read_record(
      state,
      R"({"ts":1765700004,"text":"Сейчас посмотрю каталог.","tool_calls":[{"id":"call_0","name":"run","args":"{\"cmd\":\"ls -la /tmp\"}"}],"reasoning":"Нужно увидеть файлы.","kind":"assistant"})");
}

BENCHMARK(BM_WriteToolResult);
BENCHMARK(BM_WriteAssistant);
BENCHMARK(BM_ReadToolResult);
BENCHMARK(BM_ReadAssistant);
BENCHMARK(BM_ReadAssistantKindLast);

}  // namespace
}  // namespace brelk
