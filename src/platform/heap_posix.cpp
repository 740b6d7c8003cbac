/*
 * Hands free heap pages back through glibc's malloc controls, and keeps an open count and its peak
 * under a mutex to pick out the closes that should trigger a release.
 */
#include "platform/heap.h"

#include <malloc.h>

#include <utility>

namespace brelk {

void release_free_heap() { ::malloc_trim(0); }

void map_large_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }

HeapAfterBursts::HeapAfterBursts(std::size_t burst, std::function<void()> release)
    : burst_(burst), release_(std::move(release)) {}

void HeapAfterBursts::opened() {
  std::lock_guard lock(mutex_);
  ++open_;
  if (open_ > peak_) peak_ = open_;
}

void HeapAfterBursts::closed() {
  {
    std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    // With burst_ 8 and 64 open, the 48th close leaves 16 <= 64 / 4. The peak restarts at 16, so
    // the next release comes at 4 open.
    if (peak_ >= burst_ && open_ <= peak_ / 4) {
      in_burst_ = open_ > 0;
    } else if (in_burst_ && open_ == 0) {
      in_burst_ = false;
    } else {
      return;
    }
    peak_ = open_;
  }
  release_();
}

}  // namespace brelk
