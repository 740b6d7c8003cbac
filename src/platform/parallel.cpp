#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace brelk {

void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& part) {
  std::atomic<std::size_t> next{0};
  auto take_parts = [&] {
    for (std::size_t i = next++; i < count; i = next++) part(i);
  };
  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min(count, threads);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(take_parts);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the threads there are take the rest
    }
  }
  take_parts();
}

}  // namespace brelk
