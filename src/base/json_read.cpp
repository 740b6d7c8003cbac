/*
 * Reads JSON by pulling: the caller asks for the next value, member or element, and one cursor
 * moves forward over the text. Peeking skips white space and picks the type from the first
 * character; the read functions check that type and then parse. The first error is kept and stops
 * later reads, so a caller can run a sequence of reads and check for failure afterwards. A
 * container is opened with a begin call and walked with next_member or next_element until that
 * returns false, each value being read or skipped in between. parse_json uses the same reader to
 * build a whole tree.
 */
#include "base/json_read.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "base/float_format.h"
#include "base/json_write.h"
#include "base/quoted_value.h"
#include "base/unicode.h"

namespace brelk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, since 0 is a valid result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number text that the double parser found out of range is too
// large (true) or too small (false): the decimal exponent of its first
// non-zero digit decides.
bool overflows(std::string_view number) {
  // Adds the exponent to the place of the first non-zero digit. "0.05e400" has one zero after the
  // point, so -1 + 400 is positive: too large. "1e-400" has one whole digit, so 1 - 400 is
  // negative: too small.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  std::size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = number.substr(e + 1);
    bool negative = !exp_text.empty() && exp_text.front() == '-';
    if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+')) {
      exp_text.remove_prefix(1);
    }
    for (char c : exp_text) {
      // Digits are dropped once exp reaches 1000000000, so a very long exponent cannot overflow
      // the long long.
      if (exp < 1000000000) exp = exp * 10 + (c - '0');
    }
    if (negative) exp = -exp;
  }
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::size_t lead = whole.find_first_not_of('0');
  long long magnitude;
  if (lead != std::string_view::npos) {
    magnitude = static_cast<long long>(whole.size() - lead);
  } else {
    std::string_view frac = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
    std::size_t first = frac.find_first_not_of('0');
    magnitude = -static_cast<long long>(first == std::string_view::npos ? 0 : first);
  }
  return magnitude + exp > 0;
}

}  // namespace

std::string JsonError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string JsonError::debug_form() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quoted(message), line, column);
}

JsonReader::JsonReader(std::string_view text, std::size_t max_depth)
    : text_(text), max_depth_(max_depth) {}

void JsonReader::fail_at(std::size_t end, std::string message) {
  // Keeps the first error; what fails afterwards is mostly a consequence of it.
  if (error_) return;
  if (end > text_.size()) end = text_.size();
  JsonError e;
  e.message = std::move(message);
  e.line = 1;
  std::size_t line_start = 0;
  // The position is worked out by rescanning the text, so successful reads pay nothing for line
  // counting.
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = end - line_start;
  error_ = std::move(e);
}

void JsonReader::fail(std::string message) { fail_at(pos_, std::move(message)); }

// Describing the value consumes it, so the reported position lies just after it. If the value is
// malformed, describe_next has already recorded a syntax error, and that one stands.
void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found = describe_next();
  if (!ok()) return;
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// depth_ and first_ must go back together with pos_, else the depth limit and the comma check
// would belong to another container. A recorded error is not undone.
void JsonReader::rewind(const Mark& m) {
  pos_ = m.pos;
  depth_ = m.depth;
  first_ = m.first;
}

void JsonReader::skip_white_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Consumes white space but not the value, so repeated calls give the same answer and the parse
// functions find its first character at pos_. That character alone decides the type: "nope" counts
// as null here and fails later in parse_literal.
std::optional<JsonType> JsonReader::peek() {
  if (!ok()) return std::nullopt;
  skip_white_space();
  if (pos_ >= text_.size()) {
    fail_at(pos_, "EOF while parsing a value");
    return std::nullopt;
  }
  char c = text_[pos_];
  switch (c) {
    case '{':
      return JsonType::kObject;
    case '[':
      return JsonType::kArray;
    case '"':
      return JsonType::kString;
    case 't':
    case 'f':
      return JsonType::kBool;
    case 'n':
      return JsonType::kNull;
    default:
      if (c == '-' || is_digit(c)) return JsonType::kNumber;
      fail_at(pos_ + 1, "expected value");
      return std::nullopt;
  }
}

// Expects the cursor on an opening bracket. The limit is tested before anything moves and so
// bounds the recursion of read_value and skip_value: with a limit of 2, "[[[" fails at column 3.
bool JsonReader::enter() {
  if (depth_ >= max_depth_) {
    fail_at(pos_ + 1, "recursion limit exceeded");
    return false;
  }
  ++pos_;
  ++depth_;
  first_ = true;
  return true;
}

bool JsonReader::begin_object(std::string_view expected) {
  auto t = peek();
  if (!t) return false;
  if (*t != JsonType::kObject) {
    fail_invalid_type(expected);
    return false;
  }
  return enter();
}

bool JsonReader::begin_array(std::string_view expected) {
  auto t = peek();
  if (!t) return false;
  if (*t != JsonType::kArray) {
    fail_invalid_type(expected);
    return false;
  }
  return enter();
}

// On true the cursor stands just after the colon, and the value must be read or skipped before the
// next call. False means either that the closing brace was consumed or that an error was recorded;
// ok() tells them apart. `key` is overwritten, so one string can serve the whole loop.
bool JsonReader::next_member(std::string& key) {
  if (!ok()) return false;
  skip_white_space();
  if (pos_ >= text_.size()) {
    fail_at(pos_, "EOF while parsing an object");
    return false;
  }
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    // One flag serves all nesting levels. The container just closed was itself an item of the
    // outer one, so the outer one now needs a comma: in "[[],1]" the empty inner array must not
    // leave the flag set.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') {
      fail_at(pos_ + 1, "expected `,` or `}`");
      return false;
    }
    ++pos_;
    skip_white_space();
    if (pos_ >= text_.size()) {
      fail_at(pos_, "EOF while parsing an object");
      return false;
    }
    c = text_[pos_];
    // Without this test `{"a":1,}` would be reported as a key that is not a string.
    if (c == '}') {
      fail_at(pos_ + 1, "trailing comma");
      return false;
    }
  }
  if (c != '"') {
    fail_at(pos_ + 1, "key must be a string");
    return false;
  }
  key.clear();
  parse_string(key);
  if (!ok()) return false;
  skip_white_space();
  if (pos_ >= text_.size()) {
    fail_at(pos_, "EOF while parsing an object");
    return false;
  }
  if (text_[pos_] != ':') {
    fail_at(pos_ + 1, "expected `:`");
    return false;
  }
  ++pos_;
  first_ = false;
  return true;
}

// Stops in front of the element without checking that one is there: for "[1," this returns true,
// and the read that follows reports the end of the text. False has the same two meanings as in
// next_member.
bool JsonReader::next_element() {
  if (!ok()) return false;
  skip_white_space();
  if (pos_ >= text_.size()) {
    fail_at(pos_, "EOF while parsing a list");
    return false;
  }
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') {
      fail_at(pos_ + 1, "expected `,` or `]`");
      return false;
    }
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      fail_at(pos_ + 1, "trailing comma");
      return false;
    }
  }
  first_ = false;
  return true;
}

// Appends the decoded text to `out`, starting on the opening quotation mark and ending after the
// closing one. Each round copies a run of bytes that need no decoding in one append, then deals
// with the byte that stopped the run. On failure `out` keeps the part decoded so far.
void JsonReader::parse_string(std::string& out) {
  ++pos_;  // the opening quotation mark
  while (true) {
    std::size_t run = pos_;
    while (run < text_.size()) {
      while (run + 8 <= text_.size() && json_plain_eight(text_.data() + run)) run += 8;
      if (run >= text_.size()) break;
      unsigned char c = static_cast<unsigned char>(text_[run]);
      if (c >= 0x80) {
        if (!decode_utf8(text_, run)) break;  // advanced past a valid sequence
        continue;
      }
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= text_.size()) {
      fail_at(pos_, "EOF while parsing a string");
      return;
    }
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) {
      fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      return;
    }
    if (c >= 0x80) {
      // Decoding moves a copy of the position, so an error points at the first byte of the bad
      // sequence.
      std::size_t next = pos_;
      if (!decode_utf8(text_, next)) {
        fail_at(pos_ + 1, "invalid unicode code point");
        return;
      }
      out.append(text_.data() + pos_, next - pos_);
      pos_ = next;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= text_.size()) {
      fail_at(pos_, "EOF while parsing a string");
      return;
    }
    char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // Takes exactly four digits, shifting each one in: "00e9" gives 0xE9. When it returns
        // false the error is already recorded.
        auto read_hex4 = [&](char32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ >= text_.size()) {
              fail_at(pos_, "EOF while parsing a string");
              return false;
            }
            int h = hex_value(text_[pos_]);
            if (h < 0) {
              fail_at(pos_ + 1, "invalid escape");
              return false;
            }
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return true;
        };
        char32_t cp;
        if (!read_hex4(cp)) return;
        // A trailing surrogate is valid only after a leading one, whose branch below consumes it;
        // alone it stands for no character.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail("lone trailing surrogate in hex escape");
          return;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Near the end of the text substr gives a shorter piece, which does not match, so no
          // separate bounds check is needed.
          if (text_.substr(pos_, 2) != "\\u") {
            fail("lone leading surrogate in hex escape");
            return;
          }
          pos_ += 2;
          char32_t low;
          if (!read_hex4(low)) return;
          if (low < 0xDC00 || low > 0xDFFF) {
            fail("lone leading surrogate in hex escape");
            return;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        fail("invalid escape");
        return;
    }
  }
}

// Walks the grammar first to find where the number ends, then converts that stretch of text.
// Integers stay exact from -2^63 to 2^64 - 1, apart from -0; other numbers become doubles. The
// cursor must be on a minus sign or a digit, which peek has established. A failure returns a
// default JsonNumber, so callers check ok() before using it.
JsonNumber JsonReader::parse_number() {
  const std::size_t start = pos_;
  auto digits = [&] {
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  };
  // Fails unless a digit is next; true when it is.
  auto need_digit = [&] {
    if (pos_ >= text_.size()) {
      fail_at(pos_, "EOF while parsing a value");
      return false;
    }
    if (!is_digit(text_[pos_])) {
      fail_at(pos_ + 1, "invalid number");
      return false;
    }
    return true;
  };
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (!need_digit()) return {};
  // A leading zero must be the whole integer part: "0.5" goes on to the fraction, "01" fails at
  // its second digit.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) {
      fail_at(pos_ + 1, "invalid number");
      return {};
    }
  } else {
    digits();
  }
  const std::size_t int_end = pos_;
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!need_digit()) return {};
    digits();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!need_digit()) return {};
    digits();
  }
  JsonNumber n;
  if (integer) {
    // The sign is left out because the magnitude is parsed as unsigned, which leaves room for the
    // 2^63 of the lowest negative value.
    const char* first = text_.data() + start + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(first, text_.data() + int_end, magnitude);
    if (res.ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        n.kind = JsonNumber::Kind::kUnsigned;
        n.unsigned_value = magnitude;
        return n;
      }
      // -0 has no integer form of its own: it stays a double, like the
      // integers beyond 64 bits.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        n.kind = JsonNumber::Kind::kNegative;
        // 2^63 has no positive int64 form to negate, so the minimum is given directly.
        n.negative_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
  }
  n.kind = JsonNumber::Kind::kDouble;
  std::string_view number = text_.substr(start, pos_ - start);
  auto res = std::from_chars(number.data(), number.data() + number.size(), n.double_value);
  // std::from_chars reports too large and too small alike and leaves the value unset, so the text
  // decides: 1e400 is an error, while -1e-400 becomes -0.0.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(number)) {
      fail("number out of range");
      return {};
    }
    n.double_value = negative ? -0.0 : 0.0;
  }
  return n;
}

// Comparing byte by byte puts the error on the first character that differs: "nul1" fails at
// column 4. What follows the word is left to the next read, so "nullx" is caught there.
void JsonReader::parse_literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= text_.size()) {
      fail_at(pos_, "EOF while parsing a value");
      return;
    }
    if (text_[pos_] != word[i]) {
      fail_at(pos_ + 1, "invalid literal");
      return;
    }
    ++pos_;
  }
}

// `expected` is used just for the type mismatch message. After a syntax error the result can hold
// a partly decoded string, so ok() has to be checked before using it.
std::string JsonReader::read_string(std::string_view expected) {
  std::string out;
  auto t = peek();
  if (!t) return out;
  if (*t != JsonType::kString) {
    fail_invalid_type(expected);
    return out;
  }
  parse_string(out);
  return out;
}

bool JsonReader::read_bool(std::string_view expected) {
  auto t = peek();
  if (!t) return false;
  if (*t != JsonType::kBool) {
    fail_invalid_type(expected);
    return false;
  }
  bool value = text_[pos_] == 't';
  parse_literal(value ? "true" : "false");
  // The first letter chose the value, so a broken literal such as "trux" must still be turned into
  // false.
  return value && ok();
}

// False with no error means that a value of another type is next and is still unread. At the end
// of the text or on a broken literal it is false with an error recorded.
bool JsonReader::read_null_if_present() {
  auto t = peek();
  if (!t || *t != JsonType::kNull) return false;
  parse_literal("null");
  return ok();
}

JsonNumber JsonReader::read_number(std::string_view expected) {
  auto t = peek();
  if (!t) return {};
  if (*t != JsonType::kNumber) {
    fail_invalid_type(expected);
    return {};
  }
  return parse_number();
}

// With a `max` of 255, 256 is an invalid value, while 1.0 is an invalid type although it is whole.
// -0 is also refused as floating point, because parse_number keeps it a double.
std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  JsonNumber n = read_number(expected);
  if (!ok()) return 0;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      if (n.unsigned_value <= max) return n.unsigned_value;
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, expected));
      return 0;
    case JsonNumber::Kind::kNegative:
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.negative_value, expected));
      return 0;
    case JsonNumber::Kind::kDouble:
      fail(fmt::format("invalid type: floating point `{}`, expected {}", display_float(n.double_value),
                       expected));
      return 0;
  }
  return 0;
}

std::int64_t JsonReader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  JsonNumber n = read_number(expected);
  if (!ok()) return 0;
  switch (n.kind) {
    case JsonNumber::Kind::kUnsigned:
      // A negative `max` cast to unsigned would become huge and let large numbers through, so its
      // sign is tested first.
      if (max >= 0 && n.unsigned_value <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(n.unsigned_value);
      }
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, expected));
      return 0;
    case JsonNumber::Kind::kNegative:
      if (n.negative_value >= min && n.negative_value <= max) return n.negative_value;
      fail(fmt::format("invalid value: integer `{}`, expected {}", n.negative_value, expected));
      return 0;
    case JsonNumber::Kind::kDouble:
      fail(fmt::format("invalid type: floating point `{}`, expected {}", display_float(n.double_value),
                       expected));
      return 0;
  }
  return 0;
}

// Builds the tree by recursion, whose depth enter() limits. After a failure the result is null or
// a partly filled container, so it means nothing until ok() has been checked.
boost::json::value JsonReader::read_value(JsonDuplicates duplicates) {
  auto t = peek();
  if (!t) return nullptr;
  switch (*t) {
    case JsonType::kNull:
      parse_literal("null");
      return nullptr;
    case JsonType::kBool:
      return read_bool();
    case JsonType::kNumber: {
      JsonNumber n = parse_number();
      switch (n.kind) {
        case JsonNumber::Kind::kUnsigned:
          // Integers that fit are stored as int64, so positive and negative ones share a type;
          // uint64 appears from 9223372036854775808 up.
          if (n.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(n.unsigned_value);
          }
          return n.unsigned_value;
        case JsonNumber::Kind::kNegative:
          return n.negative_value;
        case JsonNumber::Kind::kDouble:
          return n.double_value;
      }
      return nullptr;
    }
    case JsonType::kString: {
      std::string s;
      parse_string(s);
      return boost::json::string(s);
    }
    case JsonType::kArray: {
      boost::json::array items;
      if (!enter()) return nullptr;
      while (next_element()) items.push_back(read_value(duplicates));
      return items;
    }
    case JsonType::kObject: {
      boost::json::object members;
      if (!enter()) return nullptr;
      std::string key;
      // A value that fails needs no check here: the next call of next_member sees the error and
      // ends the loop.
      while (next_member(key)) {
        // Tested before the value is read, so the error points at the colon after the repeated
        // key. Without kRefuse the last value wins: `{"a":1,"a":2}` gives 2.
        if (duplicates == JsonDuplicates::kRefuse && members.contains(key)) {
          fail(fmt::format("duplicate field {}", quoted_value(key, Quote::kBackticks)));
          return nullptr;
        }
        members.insert_or_assign(key, read_value(duplicates));
      }
      return members;
    }
  }
  return nullptr;
}

// Runs the same parsers as read_value and drops the results, so skipped text must meet the same
// syntax and depth rules. Repeated keys are not noticed here.
void JsonReader::skip_value() {
  auto t = peek();
  if (!t) return;
  switch (*t) {
    case JsonType::kNull:
      parse_literal("null");
      return;
    case JsonType::kBool:
      read_bool();
      return;
    case JsonType::kNumber:
      parse_number();
      return;
    case JsonType::kString:
      skip_string();
      return;
    case JsonType::kArray:
      if (!enter()) return;
      while (next_element()) skip_value();
      return;
    case JsonType::kObject: {
      if (!enter()) return;
      std::string key;
      while (next_member(key)) skip_value();
      return;
    }
  }
}

// The string is decoded in full although the text is dropped, so that bad escapes and invalid
// UTF-8 still fail.
void JsonReader::skip_string() {
  std::string scratch;
  parse_string(scratch);
}

// Consumes the value it describes. Arrays and objects get just a general word but are skipped to
// their end, so a syntax error inside them comes to light. The text is meaningful only while ok()
// holds: a broken "trux" would still yield a description.
std::string JsonReader::describe_next() {
  auto t = peek();
  if (!t) return {};
  switch (*t) {
    case JsonType::kNull:
      parse_literal("null");
      return "null";
    case JsonType::kBool:
      return read_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::kNumber: {
      JsonNumber n = parse_number();
      switch (n.kind) {
        case JsonNumber::Kind::kUnsigned:
          return fmt::format("integer `{}`", n.unsigned_value);
        case JsonNumber::Kind::kNegative:
          return fmt::format("integer `{}`", n.negative_value);
        case JsonNumber::Kind::kDouble:
          return fmt::format("floating point `{}`", display_float(n.double_value));
      }
      return {};
    }
    case JsonType::kString: {
      std::string s;
      parse_string(s);
      return "string " + quoted_value(s);
    }
    case JsonType::kArray:
      skip_value();
      return "sequence";
    case JsonType::kObject:
      skip_value();
      return "map";
  }
  return {};
}

// To be called after the last value; white space may follow, anything else is an error: "1 2"
// fails at column 3.
void JsonReader::finish() {
  if (!ok()) return;
  skip_white_space();
  if (pos_ < text_.size()) fail_at(pos_ + 1, "trailing characters");
}

Result<boost::json::value> parse_json(std::string_view text, JsonDuplicates duplicates,
                                      std::size_t max_depth) {
  JsonReader r(text, max_depth);
  boost::json::value v = r.read_value(duplicates);
  r.finish();
  // `v` may be null or half built after an error, so the error is tested before the value is
  // handed out.
  if (!r.ok()) return r.error().to_error();
  return v;
}

}  // namespace brelk
