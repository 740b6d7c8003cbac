/*
 * Builds the list of accepted names for "unknown variant" errors, each in backticks, with the
 * joining words chosen by how many names there are.
 */
#include "base/json_struct.h"

namespace brelk {

std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "no variant";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

}  // namespace brelk
