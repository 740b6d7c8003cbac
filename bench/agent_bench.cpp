// The agent tool's costs: one `wait` round on a transcript of about 100 MB
// (done record, caller's mailbox, liveness), and one shell call that starts
// 8 sub-agents through the real core and waits for all of them against the
// scripted model server, whose every reply takes kReplyDelayMs.
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "agent_family.h"
#include "agent_log.h"
#include "agent_mail.h"
#include "platform/fs.h"
#include "tests/support/child.h"
#include "tests/support/model_server.h"
#include "tests/support/temp_dir.h"

namespace brelk::agent {
namespace {

// Writes the transcript and the mailbox once, before the loop, so the timed part is only the three
// calls.
void BM_WaitRoundOnLargeLog(benchmark::State& state) {
  TempDir dir;
  AgentContext context{dir.path() / "mail", dir.path() / "sessions", "me", ""};
  (void)make_directories(context.sessions_dir);
  std::string content;
  // The raw literal stops inside the output string; the 4000 x's and the closing quote and brace
  // complete one JSON line.
  const std::string tool =
      R"({"kind":"tool_result","ts":1700000000,"call_id":"c","tool":"run","argv":["sh"],"exit":0,"output":")" +
      std::string(4000, 'x') + "\"}\n";
  // Makes the call that the next tool_result answers. The log therefore ends on a call with no
  // result, and no line in it is a done record.
  const std::string reply =
      R"({"kind":"assistant","ts":1700000001,"text":"шаг","tool_calls":[{"id":"c","name":"run","args":"{}"}]})"
      "\n";
  while (content.size() < 100u * 1024 * 1024) content += tool + reply;
  (void)write_file(context.sessions_dir / "kid.jsonl", content);
  for (int i = 0; i < 20; ++i) {
    (void)write_message(context.mail_dir, "me", "other", "steer", "сообщение " + std::to_string(i));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(done_status(context.sessions_dir, "kid"));
    benchmark::DoNotOptimize(scan_mailbox(context.mail_dir, context.session));
    benchmark::DoNotOptimize(is_session_alive(context, "kid"));
  }
  // Counts the whole file once per round, whatever share of it the calls read: 5 rounds give a
  // little over 500 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_WaitRoundOnLargeLog)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int kChildren = 8;
// Delays every scripted reply and is also subtracted from the measured time, so both must use this
// one value.
constexpr int kReplyDelayMs = 1000;

void BM_StartAndWaitForEightSubAgents(benchmark::State& state) {
  double overhead_ms = 0;
  for (auto _ : state) {
    // Each iteration builds its own server, home and config off the clock, so no session or mail
    // carries over.
    state.PauseTiming();
    boost::json::array replies;
    for (int i = 0; i < kChildren; ++i) {
      replies.push_back({{"kind", "text"}, {"content", "готово"}, {"head_delay_ms", kReplyDelayMs}});
    }
    testing::ModelServer server(boost::json::serialize(replies));
    TempDir home;
    const auto config = home.path() / "config.toml";
    (void)write_file(
        config,
        fmt::format("base_url = \"{}\"\nmodel = \"m\"\nsessions_dir = \"{}\"\nmail_dir = \"{}\"\n"
                    "tools_dir = \"{}\"\nskills_dir = \"{}\"\n",
                    server.base_url(), (home.path() / "s").string(), (home.path() / "m").string(),
                    (home.path() / "t").string(), (home.path() / "k").string()));
    const std::string agent = BRELK_AGENT_EXE;
    // The first loop starts the children and gathers the ids that start prints; the second waits
    // for each in turn. An assignment takes the status of its command substitution, so a failed
    // start ends the script with 1.
    const std::string script = fmt::format(
        "ids=; for i in $(seq {}); do ids=\"$ids $('{}' start \"задача $i\")\" || exit 1; done; "
        "for id in $ids; do '{}' wait \"$id\" >/dev/null || exit 1; done",
        kChildren, agent, agent);
    testing::ChildOptions options;
    options.env = {
        {"HOME", home.path().string()},
        {"PATH", std::filesystem::path(testing::brelk_exe()).parent_path().string() + ":/usr/bin:/bin"},
        {"BRELK_CONFIG", config.string()},
        {"BRELK_API_KEY", "k"}};
    state.ResumeTiming();
    // This clock covers the shell call alone; the library's also takes in the destruction of
    // server and home.
    const auto start = std::chrono::steady_clock::now();
    auto r = testing::run_child({"/bin/sh", "-c", script}, options);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
    // The children run side by side: everything above one reply's delay
    // is the cost of starting and following them.
    overhead_ms += ms - kReplyDelayMs;
  }
  // Mean over the iterations: calls of 1200, 1250 and 1300 ms leave 200 + 250 + 300 = 750, so the
  // counter shows 250.
  state.counters["ms_above_slowest_child"] = overhead_ms / static_cast<double>(state.iterations());
}
// The work happens in child processes while this thread waits, so wall time is the figure that
// counts.
BENCHMARK(BM_StartAndWaitForEightSubAgents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace brelk::agent
