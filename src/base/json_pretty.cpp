/*
 * Writes a JSON value as indented text by recursion over arrays and objects, appending to one
 * string. Both public functions go through the same writer and differ in the starting level and in
 * who owns the string. Strings and scalars are left to the compact writer's functions.
 */
#include "base/json_pretty.h"

#include <algorithm>
#include <vector>

namespace brelk {

namespace {

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// `level` is the depth of `v` itself. The caller has already written the indentation or the key,
// so just the inner lines and the closing bracket are indented here.
void write_pretty(std::string& out, const boost::json::value& v, JsonKeyOrder order, int level) {
  if (const auto* arr = v.if_array()) {
    if (arr->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : *arr) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      write_pretty(out, item, order, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += ']';
    return;
  }
  if (const auto* obj = v.if_object()) {
    if (obj->empty()) {
      out += "{}";
      return;
    }
    // Sorting pointers leaves the object untouched and copies no values; without kSorted the
    // members keep the order in which the object yields them.
    std::vector<const boost::json::key_value_pair*> members;
    for (const auto& kv : *obj) members.push_back(&kv);
    if (order == JsonKeyOrder::kSorted) {
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    }
    out += "{\n";
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out += ",\n";
      first = false;
      indent(out, level + 1);
      append_json_string(out, kv->key());
      out += ": ";
      write_pretty(out, kv->value(), order, level + 1);
    }
    out += '\n';
    indent(out, level);
    out += '}';
    return;
  }
  if (const auto* str = v.if_string()) {
    append_json_string(out, *str);
    return;
  }
  // Null, booleans and numbers are left, and they take no line breaks.
  out += to_json_text(v, order);
}

}  // namespace

std::string to_pretty_json_text(const boost::json::value& v, JsonKeyOrder order) {
  std::string out;
  write_pretty(out, v, order, 0);
  return out;
}

void append_pretty_json_text(std::string& out, const boost::json::value& v, JsonKeyOrder order,
                             int level) {
  write_pretty(out, v, order, level);
}

}  // namespace brelk
