// Posting messages to the real `brelk serve` on 127.0.0.1, its runs talking
// to the scripted model server: post -> 202 for a message that starts a run
// (a fresh session each), for one that joins a run held by a gated `run`
// call (one session), and a bare GET /v1/model round trip as the baseline;
// the difference is the harness's share of a post.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::http_request;

struct Rig {
  TempDir home;
  std::unique_ptr<testing::ModelServer> model;
  std::unique_ptr<testing::ServeProcess> serve;
  int counter = 0;

  explicit Rig(const std::string& script) {
    model = std::make_unique<testing::ModelServer>(script);
    testing::write_serve_config(home.path(), model->base_url());
    serve = std::make_unique<testing::ServeProcess>(
        testing::ServeOptions{.env = {{"BRELK_API_KEY", "bench"}}, .home = home.path()});
  }
  testing::RawResponse call(const char* method, const std::string& target, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + serve->token()}};
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return http_request(serve->port(), method, target, headers, body);
  }
  std::string next_id() { return "1-" + std::to_string(++counter); }
  std::string create() {
    auto r = call("POST", "/v1/sessions", R"({"command_id":")" + next_id() + R"(","surface":"web"})");
    return std::string(json::parse(r.body).at("id").as_string());
  }
  int post(const std::string& session) {
    return call("POST", "/v1/sessions/" + session + "/messages",
                R"({"command_id":")" + next_id() + R"(","text":"bench"})")
        .status;
  }
};

std::string text_script(int n) {
  json::array replies;
  for (int i = 0; i < n; ++i) replies.push_back(json::object{{"kind", "text"}, {"content", "ok"}});
  return json::serialize(replies);
}

void BM_GetModelBaseline(benchmark::State& state) {
  Rig rig(text_script(1));
  for (auto _ : state) benchmark::DoNotOptimize(rig.call("GET", "/v1/model").status);
}
BENCHMARK(BM_GetModelBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_PostStartsRun(benchmark::State& state) {
  Rig rig(text_script(400));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string session = rig.create();
    state.ResumeTiming();
    if (rig.post(session) != 202) state.SkipWithError("post refused");
  }
}
BENCHMARK(BM_PostStartsRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_PostJoinsRun(benchmark::State& state) {
  TempDir gate_dir;
  const std::filesystem::path gate = gate_dir.path() / "gate";
  json::object args{{"command", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done"}};
  json::array replies{json::object{{"kind", "tool_calls"},
                                   {"calls", json::array{json::object{{"name", "run"}, {"arguments", args}}}}},
                      json::object{{"kind", "text"}, {"content", "ok"}}};
  Rig rig(json::serialize(replies));
  const std::string session = rig.create();
  rig.post(session);
  rig.model->wait_for_requests(1);
  for (auto _ : state) {
    if (rig.post(session) != 202) state.SkipWithError("post refused");
  }
  std::ofstream(gate) << "open";
}
BENCHMARK(BM_PostJoinsRun)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
}  // namespace brelk
