// The terminal renderer's cost per printed line for a 1 MB answer streamed
// in 5-byte deltas: prose, and a 2,000-row pipe table redrawn in box
// characters; each printed to a plain line sink and above the raw-mode
// prompt (every line followed by a redraw of the prompt and a typed line).
// The sink keeps the bytes in memory, so the terminal's own cost is left out.
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/markdown_renderer.h"
#include "tui/status_line.h"

namespace brelk {
namespace {

constexpr std::size_t kAnswerBytes = 1 << 20;
constexpr std::size_t kDelta = 5;

std::string prose_answer() {
  const std::string line =
      "Файл `src/runtime/agent.cpp` читает журнал сессии и собирает запрос модели; **важно**: порядок сохраняется.\n";
  std::string text;
  while (text.size() < kAnswerBytes) text += line;
  return text;
}

// 2,000 rows of about half a kilobyte each.
std::string table_answer() {
  std::string text = "| № | модуль | описание | строк | статус |\n|--:|:--|:--|--:|:-:|\n";
  const std::string cell(150, 'x');
  for (int i = 0; i < 2000; ++i) {
    text += "| " + std::to_string(i) + " | модуль_" + std::to_string(i % 97) + " | " + cell +
            " описание " + cell + " | " + std::to_string(i * 37 % 1000) + " | готово |\n";
  }
  text += "Итого.\n";
  return text;
}

void render(benchmark::State& state, const std::string& answer, bool above_prompt) {
  std::string screen;
  std::size_t lines = 0;
  LineEditorState editor;
  editor.buffer = "набираю следующую строку";
  editor.cursor = 24;
  OutputSink sink([&](std::string_view text) {
    ++lines;
    if (screen.size() > (1 << 22)) screen.clear();
    if (above_prompt) {
      std::lock_guard lock(editor.mutex);
      screen += status_line_bytes_locked(editor, text);
    } else {
      screen.append(text).push_back('\n');
    }
  });
  const std::string_view all(answer);
  for (auto _ : state) {
    lines = 0;
    MarkdownRenderer renderer(sink);
    for (std::size_t at = 0; at < all.size(); at += kDelta)
      markdown_feed(renderer, all.substr(at, kDelta));
    markdown_flush(renderer);
    benchmark::DoNotOptimize(screen.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["lines"] = static_cast<double>(lines);
  // Shown in seconds with an SI prefix: "1.5u" is 1.5 µs per printed line.
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void BM_RenderProse(benchmark::State& state) { render(state, prose_answer(), false); }
void BM_RenderProseAbovePrompt(benchmark::State& state) { render(state, prose_answer(), true); }
void BM_RenderTable(benchmark::State& state) { render(state, table_answer(), false); }
void BM_RenderTableAbovePrompt(benchmark::State& state) { render(state, table_answer(), true); }

BENCHMARK(BM_RenderProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderProseAbovePrompt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderTableAbovePrompt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelk
