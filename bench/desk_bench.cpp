// The desk tool's cost per call through a real sshd on 127.0.0.1 and a
// scripted agent behind it: `apps` and a `snap` of a 4000-line tree over a
// forward that is already up, against the first call that has to start it.
#include <string>

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "desk_rig.h"
#include "fake_agent.h"

namespace brelk::desk {
namespace {

using testing::DeskRig;
using testing::FakeAgent;
using testing::SshTarget;

// Passes the fake agent's own port, so the call is answered with the reply set on that agent.
std::vector<std::string> call(const char* command, const FakeAgent& agent) {
  return {command, "--tunnel", "desktarget", "--port", std::to_string(agent.port())};
}

constexpr const char* kApps =
    "{\"ok\":true,\"windows\":[{\"i\":0,\"name\":\"Блокнот\",\"class\":\"c\",\"pid\":7,\"x\":1,"
    "\"y\":2,\"w\":3,\"h\":4}]}\n";

void BM_DeskAppsOverLiveForward(benchmark::State& state) {
  SshTarget target;
  FakeAgent agent;
  agent.set_reply(kApps);
  DeskRig rig(target);
  // Brings the forward up before timing starts; the loop reuses the same rig and so finds it
  // running.
  rig.run(call("apps", agent));
  for (auto _ : state) {
    auto r = rig.run(call("apps", agent));
    if (r.code != 0) state.SkipWithError(r.err.c_str());
  }
}
BENCHMARK(BM_DeskAppsOverLiveForward)->Unit(benchmark::kMillisecond);

void BM_DeskSnapOf4000LinesOverLiveForward(benchmark::State& state) {
  SshTarget target;
  FakeAgent agent;
  std::string tree, refs;
  for (int i = 1; i <= 4000; ++i) {
    // The tree sits inside a JSON string, so its newlines and quotes stay escaped here: i = 2
    // appends \n  Button [e2] \"кнопка 2\".
    tree += fmt::format("{}  Button [e{}] \\\"кнопка {}\\\"", i > 1 ? "\\n" : "", i, i);
    // One ref per tree line, tied to it by the same e-number; doubled braces are fmt's literal
    // ones.
    refs += fmt::format(
        "{}{{\"addr\":\"e{}\",\"path\":\"0/{}\",\"type\":\"Button\",\"name\":\"кнопка {}\",\"aid\":\"\"}}",
        i > 1 ? "," : "", i, i, i);
  }
  // Both counts repeat the loop's 4000 and must change with it.
  agent.set_reply("{\"ok\":true,\"window\":\"w\",\"total\":4000,\"kept\":4000,\"ms\":1,\"tree\":\"" +
                  tree + "\",\"refs\":[" + refs + "]}\n");
  DeskRig rig(target);
  rig.run(call("snap", agent));
  for (auto _ : state) {
    auto r = rig.run(call("snap", agent));
    if (r.code != 0) state.SkipWithError(r.err.c_str());
  }
}
BENCHMARK(BM_DeskSnapOf4000LinesOverLiveForward)->Unit(benchmark::kMillisecond);

void BM_DeskFirstCallStartsTheForward(benchmark::State& state) {
  SshTarget target;
  FakeAgent agent;
  agent.set_reply(kApps);
  DeskRig rig(target);
  for (auto _ : state) {
    state.PauseTiming();
    // Ending the forwards and deleting the recorded tunnel leaves the timed call nothing to reuse.
    // A missing tunnel.json is no error: remove just returns false.
    rig.end_forwards();
    std::filesystem::remove(rig.state() / "tunnel.json");
    state.ResumeTiming();
    auto r = rig.run(call("apps", agent));
    if (r.code != 0) state.SkipWithError(r.err.c_str());
  }
}
BENCHMARK(BM_DeskFirstCallStartsTheForward)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brelk::desk
