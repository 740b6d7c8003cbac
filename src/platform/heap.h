// The process heap. A long-running server that has just freed a large
// working set (a whole transcript read for one reply) hands the free pages
// back to the system instead of keeping them in its allocator's arenas.
#ifndef BRELK_PLATFORM_HEAP_H_
#define BRELK_PLATFORM_HEAP_H_

namespace brelk {

// Returns free heap memory of every arena to the system. Never fails.
void release_free_heap();

}  // namespace brelk

#endif  // BRELK_PLATFORM_HEAP_H_
