// The API store: events stored one transaction each, as the server stores
// every event it emits; and, on a store of a million events, the open and
// load at server start and one full rewrite as at shutdown. Peak resident
// memory is reset before each of the two and reported with it.
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_write.h"
#include "bench/process_memory.h"
#include "store/store_load.h"
#include "store/store_open.h"
#include "store/store_write.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using bench::peak_rss_mib;
using bench::reset_peak_rss;

namespace json = boost::json;

// The two counts bound the number series in the fill SQL, and their product, 1000 × 1000, is the
// million rows of the larger store.
constexpr int kSessions = 1000;
constexpr int kEventsPerSession = 1000;

// Only the sequence number and the call id vary with `seq`: 7 gives "call_7". The rest is fixed,
// so events differ in size only by the digits of the number.
Event tool_completed(const std::string& session, std::uint64_t seq) {
  Event e;
  e.seq = seq;
  e.session_id = session;
  e.run_id = "6f9d1c2e-0a4b-4c1e-9d7a-3b5e8f2a1c0d";
  e.type = "tool.completed";
  e.fields = json::object{{"call_id", "call_" + std::to_string(seq)},
                          {"exit", 0},
                          {"ms", 12},
                          {"name", "run"},
                          {"parts", json::array()},
                          {"preview", "total 48\ndrwxr-xr-x  5 user user 4096 ."}};
  return e;
}

void BM_StoreEventOneTransactionEach(benchmark::State& state) {
  TempDir dir;
  auto opened = open_store(dir.path());
  if (!opened) return state.SkipWithError(opened.error().message().c_str());
  Session s;
  s.id = "bench";
  s.surface = "web";
  if (!upsert_session_row(*opened->connection, s)) return state.SkipWithError("session row");
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // Counting up before the call makes the numbers start at 1 and never repeat within one store;
    // each call of the benchmark begins again at 1 in a fresh directory.
    if (!store_event(*opened->connection, tool_completed("bench", ++seq))) {
      return state.SkipWithError("store_event failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, so that waiting on the disk counts too; CPU time would leave it out.
BENCHMARK(BM_StoreEventOneTransactionEach)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A store directory holding kSessions sessions of kEventsPerSession events,
// filled by SQL inside the database so building it needs no Store in memory.
class MillionEvents {
 public:
  MillionEvents() {
    auto opened = open_store(dir_.path());
    if (!opened) {
      error_ = opened.error().message();
      return;
    }
    // Serialized once, so every row carries "call_1" whatever its own number. The text is pasted
    // between single quotes in the SQL, so it must hold none itself.
    const std::string fields = to_json_text(tool_completed("x", 1).fields);
    auto filled = opened->connection->call([&](SqliteDb& db) {
      return db.transaction([&]() -> Status {
        // The first series runs 0 to 999 and names session-0000 to session-0999; the second runs 1
        // to 1000 and is crossed with the sessions just inserted, so the order of the two
        // statements matters. Neither insert names its columns: a change to the columns of either
        // table must be followed here.
        std::string sql =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " +
            std::to_string(kSessions - 1) +
            ") INSERT INTO sessions SELECT printf('session-%04d', i), 'web', 'idle', NULL, NULL, NULL, "
            "NULL FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
            std::to_string(kEventsPerSession) +
            ") INSERT INTO events SELECT s.id, n.i, '6f9d1c2e-0a4b-4c1e-9d7a-3b5e8f2a1c0d', "
            "'tool.completed', '" +
            fields + "' FROM sessions s, n;";
        return db.exec(sql);
      });
    });
    // A constructor returns no status, so the failure is kept and each benchmark checks error()
    // before using the directory.
    if (!filled) error_ = filled.error().message();
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  const std::string& error() const { return error_; }

 private:
  TempDir dir_;
  std::string error_;
};

// Built on the first call and kept until the program exits, so both benchmarks share one fill.
// Each calls this before its loop, which keeps the fill out of the timing.
MillionEvents& million_events() {
  static MillionEvents store;
  return store;
}

void BM_OpenAndLoadMillionEvents(benchmark::State& state) {
  MillionEvents& fixture = million_events();
  if (!fixture.error().empty()) return state.SkipWithError(fixture.error().c_str());
  double peak = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto opened = open_store(fixture.path());
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    peak = peak_rss_mib();
    events = 0;
    for (const auto& [id, list] : opened->store.events) events += list.size();
    state.PauseTiming();
    // Assigning an error destroys the held connection and store at this point. Left to the end of
    // the loop body, that would happen after timing resumes.
    opened = Error("done");  // the store is freed outside the timed part
    state.ResumeTiming();
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_OpenAndLoadMillionEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The store is loaded once, before the loop, and stays in memory, so the reported peak includes
// the loaded events as well as what the rewrite itself needs.
void BM_RewriteMillionEvents(benchmark::State& state) {
  MillionEvents& fixture = million_events();
  if (!fixture.error().empty()) return state.SkipWithError(fixture.error().c_str());
  auto opened = open_store(fixture.path());
  if (!opened) return state.SkipWithError(opened.error().message().c_str());
  double peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    auto written = rewrite_store(*opened->connection, opened->store, RewriteRows::kKnownSessions);
    if (!written) return state.SkipWithError(written.error().message().c_str());
    peak = peak_rss_mib();
  }
  state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_RewriteMillionEvents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace brelk
