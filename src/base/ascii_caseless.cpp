#include "base/ascii_caseless.h"

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brelk {

namespace {

bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

constexpr char kCaseBit = 0x20;

}  // namespace

AsciiCaselessNeedle::AsciiCaselessNeedle(std::string_view needle) : needle_(needle) {
  case_bits_.resize(needle_.size());
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    case_bits_[i] = is_lower_letter(needle_[i]) ? kCaseBit : '\0';
    has_capital_ = has_capital_ || is_capital(needle_[i]);
  }
}

// A byte matches a lower-case letter when it equals it with the case bit
// set, and any other byte only when equal: setting 0x20 on a letter of
// either case gives the lower-case one, while '[' would turn into '{'.
bool AsciiCaselessNeedle::matches_at(const char* at) const {
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if ((at[i] | case_bits_[i]) != needle_[i]) return false;
  }
  return true;
}

bool AsciiCaselessNeedle::found_in(std::string_view text) const {
  const std::size_t n = needle_.size();
  if (n == 0) return true;
  if (has_capital_ || text.size() < n) return false;
  const char* p = text.data();
  const std::size_t last_start = text.size() - n;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Candidates are the places whose first and last bytes match, sixteen
  // places at a time; only those are compared in full.
  const __m128i first = _mm_set1_epi8(needle_.front());
  const __m128i first_bit = _mm_set1_epi8(case_bits_.front());
  const __m128i last = _mm_set1_epi8(needle_.back());
  const __m128i last_bit = _mm_set1_epi8(case_bits_.back());
  for (; i + 16 <= last_start + 1; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_bit), first),
                                      _mm_cmpeq_epi8(_mm_or_si128(b, last_bit), last));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      if (matches_at(p + i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (matches_at(p + i)) return true;
  }
  return false;
}

}  // namespace brelk
