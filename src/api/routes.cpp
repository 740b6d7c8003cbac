/*
 * Fills a route pattern in one pass, copying the text between parameters and putting one segment
 * in place of each.
 */
#include "api/routes.h"

namespace brelk::route {

std::string fill_segments(std::string_view pattern, std::span<const std::string_view> segments) {
  std::string out;
  out.reserve(pattern.size() + 40);
  auto next = segments.begin();
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find('{', at);
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // Without a complete `{...}` or a segment left, the rest is copied unchanged.
    if (close == std::string_view::npos || next == segments.end()) {
      out += pattern.substr(at);
      break;
    }
    out += pattern.substr(at, open - at);
    out += *next++;
    at = close + 1;
  }
  return out;
}

}  // namespace brelk::route
