#include "platform/heap.h"

#include <malloc.h>

namespace brelk {

void release_free_heap() { ::malloc_trim(0); }

}  // namespace brelk
