/*
 * Checks the stamped bits from both sides: bytes of all ones show which bits get cleared, bytes of
 * all zeros which get set.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Uuid, VersionAndVariantBitsAreSetOverTheRandomBytes) {
  std::array<std::uint8_t, 16> all_ones;
  all_ones.fill(0xff);
  Uuid id = Uuid::v4_from_random(all_ones);
  EXPECT_EQ(id.simple(), "ffffffffffff4fffbfffffffffffffff");
  EXPECT_EQ(id.hyphenated(), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(Uuid::v4_from_random(zeros).hyphenated(), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace brelk
