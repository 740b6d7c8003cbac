// What the asset packer generates at build time.
#ifndef BRELK_DESKTOP_PACKAGED_ASSETS_TABLE_H_
#define BRELK_DESKTOP_PACKAGED_ASSETS_TABLE_H_

#include <cstddef>
#include <cstdint>

#include "packaged_assets.h"

namespace brelk::packed {

extern const char kData[];
extern const PackagedFile kFiles[];
extern const std::size_t kFileCount;
extern const std::int32_t kSlots[];
extern const std::size_t kSlotCount;
extern const std::uint64_t kSeed;

}  // namespace brelk::packed

#endif  // BRELK_DESKTOP_PACKAGED_ASSETS_TABLE_H_
