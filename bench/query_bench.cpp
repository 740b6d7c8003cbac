// Search over 1 GB of transcripts against `grep -F -i -l` on the same files,
// with no hit and with one hit in the oldest file; and the context report's
// blocking part and the transcript reader on one ~100 MB transcript, each
// with this process's peak resident memory.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/process_memory.h"
#include "config/config.h"
#include "log/rec.h"
#include "log/session_summary.h"
#include "log/transcript_search.h"
#include "platform/fs.h"
#include "surface/context_route.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_fixture.h"

namespace brelk {
namespace {

using bench::peak_rss_mib;
using bench::reset_peak_rss;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kSearchFiles = 100;  // of 10 MiB each
constexpr const char* kNeedle = "qzxv-never-said";
constexpr const char* kCyrillicNeedle = "никогда-не-сказано";

std::string tool_output(std::uint64_t n) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    text += "строка вывода " + std::to_string(n * 40 + i) + "\tпуть=/tmp/Проект/файл.txt \"ок\"\n";
  }
  return text;
}

// A session of about `bytes`: a task, then rounds of a call, its result, a
// reply and the provider's usage.
std::string transcript_text(std::size_t bytes, const std::string& extra_task = "") {
  std::string out = serialize_rec(Rec::Meta{.ts = 1765700000}) + "\n";
  serialize_rec(Rec::System{.ts = 1765700000, .text = "Ты помощник разработчика."}, out);
  out += '\n';
  serialize_rec(
      Rec::User{.ts = 1765700001, .text = "Разбери логи сборки " + extra_task, .source = "cli"}, out);
  out += '\n';
  for (std::uint64_t n = 0; out.size() < bytes; ++n) {
    const std::string id = "call_" + std::to_string(n);
    serialize_rec(Rec::Assistant{.ts = 1765700002 + n,
                                 .text = "Смотрю следующий каталог.",
                                 .tool_calls = {{id, "run", R"({"cmd":"ls -la /tmp"})"}},
                                 .reasoning = "Нужно увидеть файлы."},
                  out);
    out += '\n';
    const std::string body = tool_output(n);
    serialize_rec(Rec::ToolResult{.ts = 1765700002 + n,
                                  .call_id = id,
                                  .tool = "run",
                                  .argv = {R"({"cmd":"ls -la /tmp"})"},
                                  .exit = 0,
                                  .bytes = body.size(),
                                  .ms = 12,
                                  .body = {body}},
                  out);
    out += '\n';
    serialize_rec(Rec::Usage{.ts = 1765700002 + n,
                             .in_tok = 1200 + n,
                             .cached_tok = 0,
                             .out_tok = 40,
                             .cost_micro = 0,
                             .est_tok = 1000 + n},
                  out);
    out += '\n';
  }
  return out;
}

// 100 transcripts of 10 MiB, the oldest first; with `hit`, the oldest one
// mentions the needle in its task.
struct Corpus {
  TempDir dir;
  Corpus(bool hit, const std::string& needle) {
    const std::string plain = transcript_text(10 * kMiB);
    for (int i = 0; i < kSearchFiles; ++i) {
      auto path = dir.path() / ("1765700000-" + std::to_string(i) + ".jsonl");
      (void)write_file(path, hit && i == 0 ? transcript_text(10 * kMiB, needle) : plain);
      testing::set_mtime(path, 1765700000 + i);
    }
  }
};

// grep in the C locale for an ASCII needle, in a UTF-8 one otherwise, so
// that -i folds the letters the needle has.
double grep_ms(const fs::path& dir, const std::string& needle, bool ascii) {
  const std::string command = std::string(ascii ? "LC_ALL=C" : "LC_ALL=C.UTF-8") + " grep -F -i -l '" +
                              needle + "' " + dir.string() + "/*.jsonl > /dev/null";
  auto start = Clock::now();
  (void)std::system(command.c_str());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each round runs grep and then the search, so that a machine whose load
// changes weighs on both alike; the medians of the rounds are reported.
void search_corpus(benchmark::State& state, bool hit, const std::string& needle, bool ascii) {
  Corpus corpus(hit, needle);
  (void)grep_ms(corpus.dir.path(), needle, ascii);  // the files into the page cache
  std::vector<double> grep, search, ratio;
  std::size_t hits = 0;
  for (auto _ : state) {
    grep.push_back(grep_ms(corpus.dir.path(), needle, ascii));
    auto start = Clock::now();
    auto found = scan_sessions_for_search(corpus.dir.path(), search_needle(needle), 50);
    search.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ratio.push_back(search.back() / grep.back());
    if (!found) state.SkipWithError(found.error().message().c_str());
    hits = found ? found->size() : 0;
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["grep_ms"] = median(grep);
  state.counters["search_ms"] = median(search);
  state.counters["ratio_to_grep"] = median(ratio);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSearchFiles * 10 * kMiB);
}

void BM_SearchGigabyteNoHit(benchmark::State& state) { search_corpus(state, false, kNeedle, true); }
void BM_SearchGigabyteHitInOldest(benchmark::State& state) { search_corpus(state, true, kNeedle, true); }
void BM_SearchGigabyteCyrillicNoHit(benchmark::State& state) {
  search_corpus(state, false, kCyrillicNeedle, false);
}
void BM_SearchGigabyteCyrillicHitInOldest(benchmark::State& state) {
  search_corpus(state, true, kCyrillicNeedle, false);
}
BENCHMARK(BM_SearchGigabyteNoHit)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_SearchGigabyteHitInOldest)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_SearchGigabyteCyrillicNoHit)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SearchGigabyteCyrillicHitInOldest)->Unit(benchmark::kMillisecond)->Iterations(5);

struct LargeTranscript {
  TempDir dir;
  fs::path path = dir.path() / "1765700000-1.jsonl";
  LargeTranscript() { (void)write_file(path, transcript_text(100 * kMiB)); }
};

void BM_ContextStatsLargeTranscript(benchmark::State& state) {
  LargeTranscript t;
  Config config;
  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto stats = context_stats_task(t.path, config);
    peak = std::max(peak, peak_rss_mib());
    if (!stats) state.SkipWithError(stats.error().message().c_str());
    benchmark::DoNotOptimize(stats);
  }
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_ContextStatsLargeTranscript)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SummarizeLargeTranscript(benchmark::State& state) {
  LargeTranscript t;
  double peak = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto list = summarize_session_log(t.path, false);
    peak = std::max(peak, peak_rss_mib());
    if (!list) state.SkipWithError(list.error().message().c_str());
    messages = list ? list->size() : 0;
  }
  state.counters["peak_rss_mib"] = peak;
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_SummarizeLargeTranscript)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brelk
