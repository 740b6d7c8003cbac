/*
 * Computes SipHash-1-3 incrementally. Input is gathered into little-endian 64-bit words, each
 * mixed into the four state words as soon as it is full; leftover bytes wait in pending_ for the
 * next update or for finish.
 */
#include "base/siphash.h"

namespace brelk {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::update(std::string_view bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Tops up a word left partial by an earlier call. With 3 bytes pending and 10 arriving, five
  // complete the word and five become the new remainder. If the input runs out first, the loops
  // below have nothing to do.
  while (pending_len_ != 0 && i < bytes.size()) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * pending_len_);
    if (++pending_len_ == 8) {
      compress(pending_);
      pending_ = 0;
      pending_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t m = 0;
    // Going from the highest byte down builds the little-endian value whatever the host's byte
    // order.
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(bytes[i + b]);
    compress(m);
  }
  for (; i < bytes.size(); ++i) {
    pending_ |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * pending_len_++);
  }
}

void SipHash13::update_u64_le(std::uint64_t value) {
  char le[8];
  for (int b = 0; b < 8; ++b) le[b] = static_cast<char>((value >> (8 * b)) & 0xFF);
  update(std::string_view(le, 8));
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most seven bytes are pending, so the top byte is free for the length modulo 256.
  std::uint64_t b = (length_ << 56) | pending_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xFF;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace brelk
