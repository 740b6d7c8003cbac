// The process heap. A long-running server that has just freed a large
// working set (a whole transcript read for one reply, the streams of a crowd
// of clients that came and went) hands the free pages back to the system
// instead of keeping them in its allocator's arenas.
#ifndef BRELK_PLATFORM_HEAP_H_
#define BRELK_PLATFORM_HEAP_H_

#include <cstddef>
#include <functional>
#include <mutex>

namespace brelk {

// Returns free heap memory of every arena to the system. Never fails.
void release_free_heap();

// Blocks of kLargeBlockBytes and more (a huge answer, its frame, its
// record) are mapped apart and go back to the system when freed. Left to
// itself the allocator raises that bound to the largest block freed so
// far, and later blocks of such a size are carved from the arenas, where
// they stay. For a long-running server; called once at its start. Never
// fails.
inline constexpr std::size_t kLargeBlockBytes = 1024 * 1024;
void map_large_blocks_apart();

// Things that come and go in bursts (streams that many clients open at once
// and then close): the free heap is released once the open count has fallen
// to a quarter of the most open since the last release, when that most was
// at least `burst`, and once more when the last of such a burst closes.
// Opening and closing fewer than `burst` at a time never releases. Each
// release costs a pass over the allocator's free lists; a burst of n
// releases about log4(n / burst) + 2 times, never once per close.
class HeapAfterBursts {
 public:
  explicit HeapAfterBursts(std::size_t burst, std::function<void()> release = release_free_heap);
  HeapAfterBursts(const HeapAfterBursts&) = delete;
  HeapAfterBursts& operator=(const HeapAfterBursts&) = delete;

  void opened();
  // Releases, outside the count's lock, when this close ends a burst.
  void closed();

 private:
  const std::size_t burst_;
  const std::function<void()> release_;
  std::mutex mutex_;
  std::size_t open_ = 0;   // guarded by mutex_
  std::size_t peak_ = 0;   // guarded by mutex_; the most open since the last release
  bool in_burst_ = false;  // guarded by mutex_; released for a burst not closed yet
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_HEAP_H_
