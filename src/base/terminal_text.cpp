/*
 * Walks the text one UTF-8 sequence at a time, copying harmless characters and spelling out
 * controls as escapes. Both public functions share this loop and differ only in how they treat
 * line ends.
 */
#include "base/terminal_text.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace brelk {

namespace {

std::string shown(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Length zero marks an invalid sequence: one byte is replaced and decoding resumes at the
    // next.
    const std::size_t length = utf8_sequence_length(text.substr(pos));
    if (length == 0) {
      out += "\uFFFD";
      ++pos;
      continue;
    }
    std::size_t at = pos;
    const char32_t c = *decode_utf8(text, at);
    // Only a carriage return directly before a line feed is dropped; elsewhere it is escaped.
    if (keep_lines && c == '\r' && text.substr(pos + 1).starts_with('\n')) {
      ++pos;
      continue;
    }
    if (!is_control(c) || c == '\t' || (keep_lines && c == '\n')) {
      out.append(text.substr(pos, length));
    } else if (c < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
    pos += length;
  }
  return out;
}

}  // namespace

std::string terminal_line(std::string_view text) { return shown(text, false); }

std::string terminal_text(std::string_view text) { return shown(text, true); }

}  // namespace brelk
