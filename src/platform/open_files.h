// The process's limit on open descriptors. A server holding one descriptor
// per client would lock every other client out at the low default soft
// limit, so it takes all that the hard limit allows.
#ifndef BRELK_PLATFORM_OPEN_FILES_H_
#define BRELK_PLATFORM_OPEN_FILES_H_

#include <cstddef>

namespace brelk {

// Raises the soft limit on open descriptors to the hard limit. Never fails:
// a limit that cannot be raised stays as it was. The processes started
// afterwards inherit the raised limit (posix_spawn cannot lower it in the
// child); select(2) users among them must not rely on the default.
void raise_open_file_limit();

// The soft limit on open descriptors as it is now (another process may
// have changed it since start); the largest size_t when unlimited.
std::size_t open_file_limit();

// How many descriptors the process holds open now. Costs a listing of
// /proc/self/fd, about a microsecond or two per descriptor: for occasional
// counts, not one per request. When the listing itself cannot be opened
// (most often because no descriptor is left for it), the answer is the
// limit: a table too full to count is taken as full.
std::size_t open_file_count();

}  // namespace brelk

#endif  // BRELK_PLATFORM_OPEN_FILES_H_
