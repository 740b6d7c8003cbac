// The indented form of a JSON value for people to read: two spaces per
// level, one member or element per line, ": " after keys, empty containers
// as "[]" and "{}". Strings and numbers are written exactly as the compact
// writer writes them.
#ifndef BRELK_BASE_JSON_PRETTY_H_
#define BRELK_BASE_JSON_PRETTY_H_

#include <string>

#include <boost/json/value.hpp>

#include "base/json_write.h"

namespace brelk {

std::string to_pretty_json_text(const boost::json::value& v,
                                JsonKeyOrder order = JsonKeyOrder::kSorted);

}  // namespace brelk

#endif  // BRELK_BASE_JSON_PRETTY_H_
