/*
 * Writes compact JSON by appending to a string. Keys and values first pass through separate(),
 * which decides about the comma from two pieces of state: a stack with one first-item flag for
 * each open container, and a flag set by key() so that the value after a colon gets no comma.
 * value() walks a generic value recursively through the same calls. Callers must pair each begin
 * with its end and write a key before each value in an object.
 */
#include "base/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/float_format.h"
#include "base/text.h"
#include "base/unicode.h"

namespace brelk {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Strings at least this long make room for themselves before they are written.
constexpr std::size_t kLongJsonString = 64 * 1024;

// True for bytes that can be copied as they are: printable ASCII other than
// the quotation mark and the backslash.
bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

}  // namespace

// Alternates between copying a run of bytes that need no change and handling the single byte that
// ended it. Bytes that are not valid UTF-8 are replaced one at a time by U+FFFD, so two stray
// bytes give two replacement characters.
void append_json_string(std::string& out, std::string_view text) {
  // Room for a long text and a little more, made once: growing into it by
  // doubling would copy what was written so far, a huge text included.
  if (text.size() >= kLongJsonString && out.capacity() - out.size() < text.size() + 2) {
    // The sixteenth and the 4096 bytes leave slack for escapes, which are longer than the bytes
    // they stand for. A text of 65536 bytes reserves 73728 beyond what is already written.
    out.reserve(out.size() + text.size() + text.size() / 16 + 4096);
  }
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run of printable ASCII and valid UTF-8 in one go.
    std::size_t run = pos;
    // Steps by eight while whole blocks qualify, then by single characters; the bound keeps the
    // block test from reading past the end.
    while (run < text.size()) {
      while (run + 8 <= text.size() && json_plain_eight(text.data() + run)) run += 8;
      if (run >= text.size()) break;
      unsigned char c = static_cast<unsigned char>(text[run]);
      if (is_plain(c)) {
        ++run;
        continue;
      }
      // Zero stands both for ASCII that must be escaped and for a broken sequence; either ends the
      // run and is dealt with below.
      const std::size_t n = c >= 0x80 ? utf8_sequence_length(text.data() + run, text.size() - run) : 0;
      if (n == 0) break;
      run += n;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[pos++]);
    if (std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c >= 0x80) {
      out += "\xEF\xBF\xBD";  // not valid UTF-8
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
}

void append_json_number(std::string& out, double d) {
  // JSON has no way to write NaN or infinity.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  append_shortest_float(out, d);
}

// For `[1,2]`, the 1 finds the flag set and clears it; the 2 finds it cleared and writes the
// comma. In an object the key does this and its value only resets after_key_. At the top level
// there is nothing to separate.
void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_in_container_.empty()) return;
  if (first_in_container_.back()) {
    first_in_container_.back() = false;
  } else {
    out_ += ',';
  }
}

void JsonWriter::begin_object() {
  // Must come before the push, because the comma belongs to the enclosing container.
  separate();
  out_ += '{';
  first_in_container_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  // Uncovers the parent's flag, cleared when this object began, so the next sibling gets its
  // comma.
  first_in_container_.pop_back();
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  first_in_container_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  first_in_container_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void JsonWriter::integer(std::int64_t n) {
  separate();
  // The longest 64-bit integers take 20 characters, sign included, so the conversion always fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void JsonWriter::unsigned_integer(std::uint64_t n) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double d) {
  separate();
  append_json_number(out_, d);
}

// The text is copied without escaping or checks, so it must already be one complete JSON value.
void JsonWriter::written(std::string_view compact) {
  separate();
  out_ += compact;
}

void JsonWriter::value(const boost::json::value& v, JsonKeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      unsigned_integer(v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      begin_array();
      for (const auto& item : v.get_array()) value(item, order);
      end_array();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      begin_object();
      if (order == JsonKeyOrder::kSorted) {
        // Sorts pointers, so the value itself is neither copied nor reordered. The order is passed
        // down, so nested objects are sorted too.
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // std::string_view compares as unsigned bytes: ascending byte order.
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* kv : members) {
          key(kv->key());
          value(kv->value(), order);
        }
      } else {
        for (const auto& kv : obj) {
          key(kv.key());
          value(kv.value(), order);
        }
      }
      end_object();
      break;
    }
  }
}

std::string to_json_text(const boost::json::value& v, JsonKeyOrder order) {
  std::string out;
  JsonWriter w(out);
  w.value(v, order);
  return out;
}

}  // namespace brelk
