// SipHash-1-3 (one compression round, three finalisation rounds), fed in
// pieces. The value depends only on the key and the bytes, not on how they
// were split.
#ifndef BRELK_BASE_SIPHASH_H_
#define BRELK_BASE_SIPHASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brelk {

class SipHash13 {
 public:
  SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void update(std::string_view bytes);
  void update_u64_le(std::uint64_t value);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t pending_ = 0;  // bytes not yet forming a whole word
  std::size_t pending_len_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace brelk

#endif  // BRELK_BASE_SIPHASH_H_
