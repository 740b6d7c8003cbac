/*
 * Stamps version and variant bits over 16 bytes supplied by the caller and writes them as
 * hexadecimal text.
 */
#include "base/uuid.h"

namespace brelk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t byte) {
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

}  // namespace

Uuid Uuid::v4_from_random(std::array<std::uint8_t, 16> random) {
  Uuid id{random};
  // Byte 6 keeps its low four bits and byte 8 its low six: 0xff becomes 0x4f and 0xbf.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::string Uuid::simple() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) append_hex(out, b);
  return out;
}

std::string Uuid::hyphenated() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes, so the hyphens follow digits 8, 12, 16 and 20.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, bytes[i]);
  }
  return out;
}

}  // namespace brelk
