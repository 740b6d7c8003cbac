/*
 * Sums a cost over a JSON tree: estimate_tokens prices scalars and arrays and hands objects to
 * estimate_object, which calls back for the member values.
 */
#include "model/token_estimate.h"

#include <boost/json.hpp>

namespace brelk {

namespace {

// Checked first, so a long data URL adds nothing. Otherwise {"role":"user"} costs 4/3 + (4/3 + 1)
// + 4 = 7 in integer division.
std::uint64_t estimate_object(const boost::json::object& object) {
  if (const auto* type = object.if_contains("type");
      type && type->is_string() && type->get_string() == "image_url") {
    return kImagePartTokens;
  }
  std::uint64_t sum = 0;
  for (const auto& member : object) sum += member.key().size() / 3 + estimate_tokens(member.value()) + 4;
  return sum;
}

}  // namespace

std::uint64_t estimate_tokens(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      // The added 1 gives even an empty string a cost.
      return value.get_string().size() / 3 + 1;
    case boost::json::kind::array: {
      std::uint64_t sum = 0;
      for (const auto& element : value.get_array()) sum += estimate_tokens(element);
      return sum;
    }
    case boost::json::kind::object:
      return estimate_object(value.get_object());
    case boost::json::kind::null:
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return 1;
  }
  // Reached when the kind matches no enumerator, as the switch has no default.
  return 1;
}

}  // namespace brelk
