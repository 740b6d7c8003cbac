// The operating system's random source.
#ifndef BRELK_PLATFORM_RANDOM_H_
#define BRELK_PLATFORM_RANDOM_H_

#include <cstddef>

#include "base/error.h"
#include "base/uuid.h"

namespace brelk {

// Fills `out` from getrandom(2), retrying short reads and interruptions.
Status fill_random(void* out, std::size_t size);

// A fresh version-4 UUID. Aborts the process when the random source fails:
// an identifier or a secret made without it would not be one.
Uuid new_uuid_v4();

}  // namespace brelk

#endif  // BRELK_PLATFORM_RANDOM_H_
