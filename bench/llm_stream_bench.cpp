// The chat client's own cost per streamed token: reading event-stream lines,
// interpreting each frame and assembling the reply, first over bytes already
// in memory, then end to end against the scripted model server on loopback
// (which adds the server's and the socket's share).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "model/llm.h"
#include "model/stream_frames.h"
#include "tests/support/model_server.h"

namespace brelk {
namespace {

// One frame as providers send it: an id, the model, one content token.
std::string content_frame(int i) {
  return R"(data: {"id":"chatcmpl-abc123","object":"chat.completion.chunk","created":1765700000,)"
         R"("model":"test-model","choices":[{"index":0,"delta":{"content":"слово)" +
         std::to_string(i) +
         R"( "},"finish_reason":null}]})"
         "\n\n";
}

std::string tool_frame(int i) {
  return R"(data: {"id":"chatcmpl-abc123","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
         R"("function":{"arguments":"\"x)" +
         std::to_string(i) +
         R"(\","}}]}}]})"
         "\n\n";
}

void BM_StreamReaderPerToken(benchmark::State& state, std::string (*frame)(int)) {
  const int tokens = static_cast<int>(state.range(0));
  std::vector<std::string> chunks;
  for (int i = 0; i < tokens; ++i) chunks.push_back(frame(i));
  chunks.push_back("data: [DONE]\n\n");
  std::size_t delivered = 0;
  const DeltaCallback on_delta = [&delivered](const StreamDelta& d) { delivered += d.text.size(); };
  for (auto _ : state) {
    bool data_seen = false;
    StreamReader reader(on_delta, data_seen);
    for (const auto& chunk : chunks) {
      if (!reader.feed(chunk).ok() || reader.done()) break;
    }
    auto reply = reader.finish();
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK_CAPTURE(BM_StreamReaderPerToken, content, content_frame)->Arg(1000);
BENCHMARK_CAPTURE(BM_StreamReaderPerToken, tool_arguments, tool_frame)->Arg(1000);

void BM_StreamChatCompletionPerToken(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  boost::json::array pieces;
  for (int i = 0; i < tokens; ++i) pieces.emplace_back("слово" + std::to_string(i) + " ");
  boost::json::array script;
  // Enough replies for every iteration the benchmark may run.
  for (int i = 0; i < 2000; ++i)
    script.push_back(boost::json::object{{"kind", "text"}, {"content", pieces}});
  testing::ModelServer server(boost::json::serialize(script));
  Config config;
  config.base_url = server.base_url();
  config.model = "test-model";
  auto client = *build_llm_http_client("sk-bench");
  const boost::json::array messages = {boost::json::object{{"role", "user"}, {"content", "Привет"}}};
  const DeltaCallback on_delta = [](const StreamDelta&) {};
  int calls = 0;
  for (auto _ : state) {
    if (++calls > 2000) {
      state.SkipWithError("script used up");
      break;
    }
    bool data_seen = false;
    auto reply = stream_chat_completion(client, config, messages, {}, on_delta, data_seen);
    if (!reply.ok()) {
      state.SkipWithError(reply.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
BENCHMARK(BM_StreamChatCompletionPerToken)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace brelk
