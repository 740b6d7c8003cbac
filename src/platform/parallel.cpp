#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brelk {

void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& part) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // the first part that threw; guarded by failure_mutex
  auto take_parts = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        part(i);
      } catch (...) {
        // An exception must not leave a helper thread (that would end the
        // process): the caller gets it, and the parts not yet taken are left.
        next = count;
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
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
  if (failure) std::rethrow_exception(failure);
}

}  // namespace brelk
