// UUIDs of version 4 (random) in the text forms the system writes.
#ifndef BRELK_BASE_UUID_H_
#define BRELK_BASE_UUID_H_

#include <array>
#include <cstdint>
#include <string>

namespace brelk {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Version nibble 4 and variant bits 10 set over 16 random bytes.
  static Uuid v4_from_random(std::array<std::uint8_t, 16> random);

  // 32 lower-case hexadecimal digits.
  std::string simple() const;
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string hyphenated() const;
};

}  // namespace brelk

#endif  // BRELK_BASE_UUID_H_
