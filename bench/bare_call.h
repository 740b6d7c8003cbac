// The mean time of one bare streamed model call with a small session's
// messages: what a harness figure subtracts to leave the harness's share.
#ifndef BRELK_BENCH_BARE_CALL_H_
#define BRELK_BENCH_BARE_CALL_H_

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "model/llm.h"

namespace brelk::bench {

inline double bare_call_ms(const LlmClient& client, const Config& config) {
  constexpr int kCalls = 30;
  const boost::json::array messages = {
      boost::json::object{{"role", "system"}, {"content", std::string(6000, 's')}},
      boost::json::object{{"role", "user"}, {"content", "задача"}}};
  const DeltaCallback on_delta = [](const StreamDelta&) {};
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    bool data_seen = false;
    auto reply = stream_chat_completion(client, config, messages, {}, on_delta, data_seen);
    benchmark::DoNotOptimize(reply);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
         kCalls;
}

}  // namespace brelk::bench

#endif  // BRELK_BENCH_BARE_CALL_H_
