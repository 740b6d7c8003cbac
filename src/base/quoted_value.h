// A value as an error text quotes it. A bad value may be any size (a 100 MB
// string in a record); the error names it by its start and its size, so the
// text stays a line a person can read.
#ifndef BRELK_BASE_QUOTED_VALUE_H_
#define BRELK_BASE_QUOTED_VALUE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace brelk {

// The characters of a value an error text shows at most.
inline constexpr std::size_t kQuotedValueChars = 200;

enum class Quote {
  kDebug,       // "…" with escapes, as debug_quoted writes it
  kBackticks,   // `…`
  kGuillemets,  // «…»
};

// The whole value in its quotes when it has at most kQuotedValueChars
// characters; otherwise its first kQuotedValueChars in the quotes, then "…"
// and the value's size: "abc"… (104857600 байт).
std::string quoted_value(std::string_view value, Quote quote = Quote::kDebug);

}  // namespace brelk

#endif  // BRELK_BASE_QUOTED_VALUE_H_
