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

std::string to_pretty_json_text(const boost::json::value& v, JsonKeyOrder order = JsonKeyOrder::kSorted);

// The same form appended to `out` for a value that stands `level` levels
// deep: its inner lines are indented from there, its first line not at all.
void append_pretty_json_text(std::string& out, const boost::json::value& v, JsonKeyOrder order,
                             int level);

}  // namespace brelk

#endif  // BRELK_BASE_JSON_PRETTY_H_
