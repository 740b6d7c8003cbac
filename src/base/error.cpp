/*
 * Builds errors from system codes and renders them for debug output. The system makers set the
 * code and the path mark that debug_form() later reads to choose its wording, and debug_quoted()
 * does the escaping.
 */
#include "base/error.h"

#include <cerrno>

#include <fmt/format.h>

namespace brelk {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a negative char from a non-ASCII byte would pass the c < 0x20 test below
    // and be escaped.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080..U+009F are two bytes, C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Error Error::os(int code, std::string message) {
  Error e(code == ENOENT ? ErrorKind::kNotFound : ErrorKind::kStorage, std::move(message));
  e.os_code_ = code;
  return e;
}

Error Error::os_at(int code, std::string sentence) {
  Error e = os(code, std::move(sentence));
  e.names_path_ = true;
  return e;
}

Error Error::cancelled() { return Error(ErrorKind::kCancelled, std::string(kCancelledText)); }

bool Error::is_not_found() const { return os_code_ && *os_code_ == ENOENT; }

std::string Error::debug_form() const {
  // A form given by the maker is returned as it stands, without further quoting or escaping.
  if (debug_form_) return *debug_form_;
  if (os_code_ && !names_path_) return debug_quoted(fmt::format("ошибка системы: {}", message_));
  return debug_quoted(message_);
}

}  // namespace brelk
