// SHA-256 digests as text, and comparison of secrets that takes the same
// time wherever two texts of equal length differ.
#ifndef BRELK_BASE_DIGEST_H_
#define BRELK_BASE_DIGEST_H_

#include <string>
#include <string_view>

namespace brelk {

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Equal length and equal bytes. Texts of the same length are compared to
// the end whatever they hold; only the lengths decide early.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace brelk

#endif  // BRELK_BASE_DIGEST_H_
