// Messages as compact JSON, one per line: a readable diff when a test's
// expected messages differ.
#ifndef BRELK_TESTS_SUPPORT_MESSAGE_LINES_H_
#define BRELK_TESTS_SUPPORT_MESSAGE_LINES_H_

#include <string>

#include <boost/json/array.hpp>

#include "base/json_write.h"

namespace brelk {

inline std::string message_lines(const boost::json::array& messages) {
  std::string out;
  for (const auto& m : messages) out += to_json_text(m) + "\n";
  return out;
}

}  // namespace brelk

#endif  // BRELK_TESTS_SUPPORT_MESSAGE_LINES_H_
