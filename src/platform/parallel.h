// Work split in parts that run at once on a few threads.
#ifndef BRELK_PLATFORM_PARALLEL_H_
#define BRELK_PLATFORM_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace brelk {

// Runs part(i) for each i in [0, count) on the calling thread and up to
// `threads` - 1 more, each taking the next part not yet taken, so a thread
// that the machine slows down holds up no more than the part it is on;
// returns once all parts have ended. Without threads to spare the calling
// thread runs them all. When a part throws, the parts not yet taken are
// skipped and the first exception is rethrown here once the others have ended.
void run_in_parallel(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& part);

}  // namespace brelk

#endif  // BRELK_PLATFORM_PARALLEL_H_
