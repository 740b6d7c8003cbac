/*
 * Quotes a value for an error text, cutting it by characters before quoting, so escapes added by
 * the quoting never count towards the limit.
 */
#include "base/quoted_value.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace brelk {

namespace {

std::string in_quotes(std::string_view text, Quote quote) {
  switch (quote) {
    case Quote::kDebug:
      return debug_quoted(text);
    case Quote::kBackticks:
      return fmt::format("`{}`", text);
    case Quote::kGuillemets:
      return fmt::format("«{}»", text);
  }
  return debug_quoted(text);
}

}  // namespace

std::string quoted_value(std::string_view value, Quote quote) {
  const std::string_view shown = first_chars(value, kQuotedValueChars);
  // The shown part is a prefix, so equal byte sizes mean nothing was cut.
  if (shown.size() == value.size()) return in_quotes(value, quote);
  return fmt::format("{}… ({} байт)", in_quotes(shown, quote), value.size());
}

}  // namespace brelk
