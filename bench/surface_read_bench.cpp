// Read-only routes of the real `brelk serve` on 127.0.0.1 over large inputs:
// the history of a ~100 MB transcript (with the server's peak resident
// memory during the request), the ticket list over 1000 tickets and the
// review list over 500 review transcripts.
#include <sys/types.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/process_memory.h"
#include "log/rec.h"
#include "platform/fs.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"

namespace brelk {
namespace {

using bench::peak_rss_mib;
using bench::reset_peak_rss;
using bench::rss_mib;

using testing::http_request;
using testing::ServeProcess;

// Forty lines mixing multi-byte Cyrillic with a tab, double quotes and a line feed. JSON must
// escape the last three, so a serialized body is longer than this text.
std::string tool_output() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "строка вывода " + std::to_string(i) + "\tпуть=/tmp/x \"ок\"\n";
  return text;
}

// About 100 MB: a user task, then assistant calls, tool results and usage.
std::string large_transcript() {
  // Built once and reused as the body of every tool result, so `bytes` below always equals the
  // size of the body beside it.
  const std::string output = tool_output();
  std::string content = serialize_rec(Rec::Meta{.ts = 1765700000}) + "\n";
  // This form of serialize_rec appends to `content` in place, which avoids a temporary string for
  // each record. It adds no line feed, so one follows every call.
  serialize_rec(Rec::User{.ts = 1765700000, .text = "Почини сборку", .source = "cli"}, content);
  content += '\n';
  // The size is tested only between turns, so the last turn is complete and the text ends slightly
  // above 104,857,600 bytes.
  for (std::uint64_t n = 0; content.size() < 100u * 1024 * 1024; ++n) {
    const std::string id = "call_" + std::to_string(n);
    serialize_rec(Rec::Assistant{.ts = 1765700000 + n,
                                 .text = "Сейчас посмотрю каталог.",
                                 .tool_calls = {{id, "run", R"({"cmd":"ls -la /tmp"})"}},
                                 .reasoning = "Нужно увидеть файлы."},
                  content);
    content += '\n';
    // `call_id` repeats the id of the assistant's call just above, which pairs the two records:
    // turn 0 uses "call_0" in both.
    serialize_rec(Rec::ToolResult{.ts = 1765700000 + n,
                                  .call_id = id,
                                  .tool = "run",
                                  .argv = {"ls", "-la", "/tmp"},
                                  .exit = 0,
                                  .bytes = output.size(),
                                  .ms = 12,
                                  .body = {output}},
                  content);
    content += '\n';
    serialize_rec(Rec::Usage{.ts = 1765700000 + n, .in_tok = 1000 + n, .out_tok = 20}, content);
    content += '\n';
  }
  return content;
}

// What a benchmark needs from a reply. The body itself is dropped when get() returns.
struct Get {
  int status = 0;
  std::size_t bytes = 0;
};

Get get(const ServeProcess& serve, const std::string& target) {
  auto r = http_request(serve.port(), "GET", target, {{"Authorization", "Bearer " + serve.token()}});
  return {r.status, r.body.size()};
}

// Names both the transcript file and the session in the request path, so the two must stay the
// same.
constexpr const char* kSession = "1765700000-4242";

// The server is a process of its own, so its memory figures leave out the transcript string held
// here.
void BM_HistoryOf100MBTranscript(benchmark::State& state) {
  ServeProcess serve;
  const auto sessions = serve.data_dir() / "sessions";
  (void)make_directories(sessions);
  const std::string transcript = large_transcript();
  if (!write_file(sessions / (std::string(kSession) + ".jsonl"), transcript)) {
    return state.SkipWithError("cannot write the transcript");
  }
  // Taken once the file is on disk but before the first history request, as the level to compare
  // the peak with.
  const double idle = rss_mib(serve.pid());
  double peak = 0;
  std::size_t reply = 0;
  for (auto _ : state) {
    // Without the reset, a peak left from before this request would be counted as its own.
    reset_peak_rss(serve.pid());
    Get r = get(serve, std::string("/v1/sessions/") + kSession + "/history");
    if (r.status != 200) return state.SkipWithError("history did not answer 200");
    // Keeps the highest of the per-request peaks, not their average.
    peak = std::max(peak, peak_rss_mib(serve.pid()));
    reply = r.bytes;
  }
  state.counters["transcript_mib"] = static_cast<double>(transcript.size()) / (1024.0 * 1024.0);
  state.counters["reply_mib"] = static_cast<double>(reply) / (1024.0 * 1024.0);
  state.counters["serve_idle_rss_mib"] = idle;
  state.counters["serve_peak_rss_mib"] = peak;
  // Read after the last request; its distance from the idle figure shows what the server still
  // holds.
  state.counters["serve_rss_after_mib"] = rss_mib(serve.pid());
}
// Real time is used because the work happens in the server, whose CPU time this process would not
// count.
BENCHMARK(BM_HistoryOf100MBTranscript)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_TicketListOf1000(benchmark::State& state) {
  ServeProcess serve;
  const auto dir = serve.data_dir() / "tickets";
  (void)make_directories(dir);
  for (int i = 0; i < 1000; ++i) {
    // The hits cycle through 0 to 6, so ticket 8 gets 1. The 1500 filler bytes make up most of a
    // ticket.
    std::string text = "# Тикет " + std::to_string(i) +
                       "\nstatus: open\nkind: perf\ntarget: tools\n"
                       "family: grep\nweight: 0.5\nhits: " +
                       std::to_string(i % 7) + "\n\n## Симптом\n\nгреп по логу идёт минуту, номер " +
                       std::to_string(i) + "\n\n## Причина\n" + std::string(1500, 'x') + "\n";
    // The number keeps the names distinct; with one shared name, each write would replace the
    // ticket before it.
    if (!write_file(dir / ("2024-05-01-ticket-" + std::to_string(i) + ".md"), text)) {
      return state.SkipWithError("cannot write a ticket");
    }
  }
  for (auto _ : state) {
    if (get(serve, "/v1/tickets").status != 200)
      return state.SkipWithError("tickets did not answer 200");
  }
  // One request lists all 1000 tickets, so the reported rate is tickets per second, not requests.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TicketListOf1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReviewListOf500(benchmark::State& state) {
  ServeProcess serve;
  const auto sessions = serve.data_dir() / "sessions";
  (void)make_directories(sessions);
  const std::string output = tool_output();
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t ts = 1765700000 + i;
    std::string text = serialize_rec(Rec::Meta{.ts = ts}) + "\n";
    serialize_rec(Rec::User{.ts = ts, .text = "Проверь сессию", .source = "review"}, text);
    text += '\n';
    // Ten tool turns and the closing answer make the 11 turns that the Done record states.
    for (int turn = 0; turn < 10; ++turn) {
      // Call ids run from c0 to c9 and repeat in every transcript; they are unique only within
      // one.
      serialize_rec(Rec::Assistant{.ts = ts,
                                   .text = "Смотрю лог.",
                                   .tool_calls = {{"c" + std::to_string(turn), "run", "{}"}}},
                    text);
      text += '\n';
      serialize_rec(Rec::ToolResult{.ts = ts,
                                    .call_id = "c" + std::to_string(turn),
                                    .tool = "run",
                                    .argv = {"cat"},
                                    .bytes = output.size(),
                                    .body = {output}},
                    text);
      text += '\n';
    }
    serialize_rec(Rec::Assistant{.ts = ts, .text = "Итог: два тикета заведены, сборка в порядке."},
                  text);
    text += '\n';
    serialize_rec(Rec::Done{.ts = ts, .status = "ok", .turns = 11}, text);
    text += '\n';
    // Ordinary transcripts beside them are passed over by name.
    const std::string id = std::to_string(1765700000 + i) + "-" + std::to_string(i);
    // The same text goes under both names, for i = 3 "1765700003-3-review.jsonl" and
    // "1765700003-3.jsonl", so the directory holds 1000 files.
    if (!write_file(sessions / (id + "-review.jsonl"), text) ||
        !write_file(sessions / (id + ".jsonl"), text)) {
      return state.SkipWithError("cannot write a review");
    }
  }
  for (auto _ : state) {
    if (get(serve, "/v1/reviews").status != 200)
      return state.SkipWithError("reviews did not answer 200");
  }
  // Counts the 500 reviews only, not the ordinary transcripts beside them.
  state.SetItemsProcessed(state.iterations() * 500);
}
BENCHMARK(BM_ReviewListOf500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brelk
