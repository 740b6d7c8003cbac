// The project's one JSON writer. Output is compact (no white space), texts
// are escaped only where JSON requires it, integers are plain decimal and
// other numbers take the fewest digits that read back to the same value.
// Records are written member by member in declaration order; generic values
// can be written with their object keys in ascending byte order.
// A JsonWriter appends to a buffer owned by the caller and never fails.
#ifndef BRELK_BASE_JSON_WRITE_H_
#define BRELK_BASE_JSON_WRITE_H_

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace brelk {

enum class JsonKeyOrder {
  kSorted,     // ascending byte order of the keys
  kInsertion,  // the order the object holds them in
};

class JsonWriter {
 public:
  // `out` must outlive the writer; output is appended to it.
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member; its value follows with one of the calls below.
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  void number(double d);  // non-finite numbers have no JSON form: written as null
  void value(const boost::json::value& v, JsonKeyOrder order = JsonKeyOrder::kSorted);
  // A value this writer wrote before (compact, keys sorted), put in as it is.
  void written(std::string_view compact);

 private:
  // Writes the comma that separates this value or member from the previous one.
  void separate();

  std::string& out_;
  std::vector<bool> first_in_container_;
  bool after_key_ = false;
};

// Whether all eight bytes at `p` are printable ASCII other than the
// quotation mark and the backslash: bytes a JSON string holds as they are.
inline bool json_plain_eight(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if (w & kHighs) return false;
  auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  if (((w - kOnes * 0x20) & ~w & kHighs) != 0) return false;  // a byte below 0x20
  return !has_zero_byte(w ^ (kOnes * '"')) && !has_zero_byte(w ^ (kOnes * '\\'));
}

// A JSON string: quotation marks and backslashes escaped, U+0008, U+0009,
// U+000A, U+000C and U+000D as their short escapes, other characters below
// U+0020 as "\u00xx" in lower case; everything else, "/" and U+007F included,
// as raw UTF-8. Bytes that are not valid UTF-8 become U+FFFD, so the output is
// always readable JSON.
void append_json_string(std::string& out, std::string_view text);

// Shortest round-trip form that still reads back as a non-integer:
// 1.0, 0.1, 1e20, 1.5e-7; null for NaN and infinities.
void append_json_number(std::string& out, double d);

std::string to_json_text(const boost::json::value& v, JsonKeyOrder order = JsonKeyOrder::kSorted);

// json_write(writer, x) is the customisation point for record fields; types
// of other modules add overloads in their own namespace.
inline void json_write(JsonWriter& w, std::string_view s) { w.string(s); }
inline void json_write(JsonWriter& w, const std::string& s) { w.string(s); }
inline void json_write(JsonWriter& w, bool b) { w.boolean(b); }
inline void json_write(JsonWriter& w, std::uint64_t n) { w.unsigned_integer(n); }
inline void json_write(JsonWriter& w, std::uint32_t n) { w.unsigned_integer(n); }
inline void json_write(JsonWriter& w, std::int64_t n) { w.integer(n); }
inline void json_write(JsonWriter& w, std::int32_t n) { w.integer(n); }
inline void json_write(JsonWriter& w, const boost::json::value& v) { w.value(v); }
inline void json_write(JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}
// Maps are written with their keys in ascending byte order (std::map's order).
inline void json_write(JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.string(v);
  }
  w.end_object();
}
template <class T>
void json_write(JsonWriter& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) json_write(w, item);
  w.end_array();
}

}  // namespace brelk

#endif  // BRELK_BASE_JSON_WRITE_H_
