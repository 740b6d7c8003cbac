// `s` written `n` times: long fixture texts without literal walls.
#ifndef BRELK_TESTS_SUPPORT_REPEAT_H_
#define BRELK_TESTS_SUPPORT_REPEAT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace brelk {

inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_REPEAT_H_
