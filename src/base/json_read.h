// The project's one strict JSON reader (RFC 8259: no comments, no trailing
// commas, no raw control characters in strings, strings valid UTF-8, no byte
// order mark). It is a pull reader over one text: typed readers ask for the
// value they expect and get the standard messages when it is not there
// ("invalid type: string \"1\", expected u64", "missing field `ts`", ...).
// Nesting of arrays and objects is limited; errors carry line and column.
//
// Errors are sticky: after the first failure every call returns at once with
// an empty value, so typed readers check ok() only where they branch.
// A JsonReader reads a text it does not own; the text must outlive it.
#ifndef BRELK_BASE_JSON_READ_H_
#define BRELK_BASE_JSON_READ_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"

namespace brelk {

inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonError {
  std::string message;
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of that line read, 0 at the start of a line

  // "{message} at line {line} column {column}".
  std::string text() const;
  // "Error(\"{message}\", line: {line}, column: {column})".
  std::string debug_form() const;
  Error to_error() const { return Error(text()); }
};

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

// What to do with an object key given twice in a generic value.
enum class JsonDuplicates { kRefuse, kKeepLast };

// A JSON number as read: integers that fit are kept exactly, everything else
// (fractions, exponents, integers beyond 64 bits, -0) is a double.
struct JsonNumber {
  enum class Kind { kUnsigned, kNegative, kDouble } kind = Kind::kUnsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double double_value = 0;
};

class JsonReader {
 public:
  // `max_depth` is the deepest nesting of arrays and objects accepted, the
  // outermost one counting as 1.
  explicit JsonReader(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ok() const { return !error_.has_value(); }
  const JsonError& error() const { return *error_; }

  // Records a failure positioned after the last byte read. Only the first
  // failure is kept.
  void fail(std::string message);
  // Consumes the next value and fails with "invalid type: {found}, expected {expected}".
  void fail_invalid_type(std::string_view expected);

  // The type of the next value after white space. Fails (and returns nullopt)
  // at the end of the input or on a byte that starts no value.
  std::optional<JsonType> peek();

  // Containers. begin_* fail with "invalid type" when the next value is of
  // another type. next_member / next_element return true while there is one
  // more item (positioned at its value) and false at the end of the container
  // or on failure.
  bool begin_object(std::string_view expected);
  bool next_member(std::string& key);
  bool begin_array(std::string_view expected);
  bool next_element();

  // Scalars. `expected` names the wanted shape in "invalid type" messages.
  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  // An integer within [0, max]: "u64", "u32" ... name the shape.
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  // An integer within [min, max]: "i32", "i64" ... name the shape.
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  JsonNumber read_number(std::string_view expected = "a number");
  // Consumes a null if one is next; false (nothing consumed) otherwise.
  bool read_null_if_present();

  // Any value as a generic JSON value: integers as int64 when they fit, else
  // uint64, other numbers as double.
  boost::json::value read_value(JsonDuplicates duplicates = JsonDuplicates::kRefuse);
  // Checks and passes over one value, counting its nesting against the limit.
  void skip_value();

  // Consumes the next value and names it the way "invalid type" messages do:
  // "null", "boolean `true`", "integer `5`", "floating point `1.5`",
  // "string \"x\"", "sequence", "map".
  std::string describe_next();

  // After the top-level value: only white space may follow.
  void finish();

  // A saved position, to read a value again (members read before the tag
  // that decides how to read them).
  struct Mark {
    std::size_t pos;
    std::size_t depth;
    bool first;
  };
  Mark mark() const { return {pos_, depth_, first_}; }
  void rewind(const Mark& m);

 private:
  void fail_at(std::size_t end, std::string message);
  void skip_white_space();
  bool enter();
  void parse_string(std::string& out);
  JsonNumber parse_number();
  void parse_literal(std::string_view word);
  void skip_string();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
  bool first_ = false;  // the open container has had no item yet
  std::optional<JsonError> error_;
};

// A complete text as one generic value, strictly: nothing but white space
// may follow it.
Result<boost::json::value> parse_json(std::string_view text,
                                      JsonDuplicates duplicates = JsonDuplicates::kRefuse,
                                      std::size_t max_depth = kJsonMaxDepth);

// json_read(reader, field) is the customisation point for record fields;
// types of other modules add overloads in their own namespace.
inline void json_read(JsonReader& r, std::string& s) { s = r.read_string(); }
inline void json_read(JsonReader& r, bool& b) { b = r.read_bool(); }
inline void json_read(JsonReader& r, std::uint64_t& n) { n = r.read_unsigned(UINT64_MAX, "u64"); }
inline void json_read(JsonReader& r, std::uint32_t& n) {
  n = static_cast<std::uint32_t>(r.read_unsigned(UINT32_MAX, "u32"));
}
inline void json_read(JsonReader& r, std::int32_t& n) {
  n = static_cast<std::int32_t>(r.read_signed(INT32_MIN, INT32_MAX, "i32"));
}
inline void json_read(JsonReader& r, std::int64_t& n) { n = r.read_signed(INT64_MIN, INT64_MAX, "i64"); }
inline void json_read(JsonReader& r, std::optional<std::string>& s) {
  if (r.read_null_if_present()) {
    s.reset();
  } else {
    s = r.read_string();
  }
}
inline void json_read(JsonReader& r, std::optional<std::uint64_t>& n) {
  if (r.read_null_if_present()) {
    n.reset();
  } else {
    n = r.read_unsigned(UINT64_MAX, "u64");
  }
}
inline void json_read(JsonReader& r, std::optional<std::int32_t>& n) {
  if (r.read_null_if_present()) {
    n.reset();
  } else {
    n = static_cast<std::int32_t>(r.read_signed(INT32_MIN, INT32_MAX, "i32"));
  }
}
// An array of any values, or null; inside it a key given twice keeps the
// later value.
inline void json_read(JsonReader& r, std::optional<boost::json::array>& a) {
  if (r.read_null_if_present()) {
    a.reset();
    return;
  }
  auto type = r.peek();
  if (type && *type != JsonType::kArray) {
    r.fail_invalid_type("a sequence");
    return;
  }
  boost::json::value v = r.read_value(JsonDuplicates::kKeepLast);
  if (v.is_array()) {
    a = std::move(v.get_array());
  } else {
    a.reset();
  }
}
// Generic values inside records follow the map rule: a key given twice keeps
// the later value.
inline void json_read(JsonReader& r, boost::json::value& v) {
  v = r.read_value(JsonDuplicates::kKeepLast);
}
// A key given twice keeps the later value.
inline void json_read(JsonReader& r, std::map<std::string, std::string>& m) {
  m.clear();
  if (!r.begin_object("a map")) return;
  std::string key;
  while (r.next_member(key)) m[key] = r.read_string();
}
template <class T>
void json_read(JsonReader& r, std::vector<T>& items) {
  items.clear();
  if (!r.begin_array("a sequence")) return;
  while (r.next_element()) {
    json_read(r, items.emplace_back());
  }
}

}  // namespace brelk

#endif  // BRELK_BASE_JSON_READ_H_
