#include "base/text.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace brelk {

namespace {

bool starts_char(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// How many of the eight bytes of `word` are 10xxxxxx.
std::size_t continuation_bytes(std::uint64_t word) {
  const std::uint64_t marks = (word & ~(word << 1) & 0x8080808080808080ULL) >> 7;  // 1 per such byte
  return static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
}

std::uint64_t load_word(std::string_view text, std::size_t pos) {
  std::uint64_t word;
  std::memcpy(&word, text.data() + pos, 8);
  return word;
}

// Byte offset after the first `n` characters (the text's size when it has fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Whole words while they hold no more than the characters still wanted.
  while (pos + 8 <= text.size()) {
    const std::size_t starts = 8 - continuation_bytes(load_word(text, pos));
    if (starts > n) break;
    n -= starts;
    pos += 8;
  }
  while (pos < text.size()) {
    if (starts_char(text[pos])) {
      if (n == 0) break;
      --n;
    }
    ++pos;
  }
  return pos;
}

// Byte offset where the last `n` characters begin, walking back from the end.
std::size_t suffix_start(std::string_view text, std::size_t n) {
  std::size_t pos = text.size();
  while (n > 0 && pos > 0) {
    --pos;
    if (starts_char(text[pos])) --n;
  }
  return pos;
}

// Eight bytes at a time: a byte starts a character unless it is 10xxxxxx.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  for (; pos + 8 <= text.size(); pos += 8) n += 8 - continuation_bytes(load_word(text, pos));
  for (; pos < text.size(); ++pos) n += starts_char(text[pos]);
  return n;
}

}  // namespace

MiddleCutEnds middle_cut_ends(std::string_view text, std::size_t limit) {
  // floor(3 * limit / 4) without overflowing for huge limits.
  const std::size_t head = limit / 4 * 3 + limit % 4 * 3 / 4;
  return {text.substr(0, prefix_bytes(text, head)), text.substr(suffix_start(text, limit / 4))};
}

std::string middle_cut_marker(std::uint64_t cut, std::uint64_t total) {
  return fmt::format("\n[... обрезано {} символов из {} ...]\n", cut, total);
}

std::string truncate_middle(std::string_view text, std::size_t limit) {
  const std::size_t total = char_count(text);
  if (total <= limit) return std::string(text);
  auto ends = middle_cut_ends(text, limit);
  return std::string(ends.head) + middle_cut_marker(total - limit, total) + std::string(ends.tail);
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  return text.substr(0, prefix_bytes(text, limit));
}

std::string clip_chars(std::string_view text, std::size_t limit) {
  std::size_t end = prefix_bytes(text, limit);
  std::string out(text.substr(0, end));
  if (end < text.size()) out += "…";
  return out;
}

std::string one_line_preview(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i];
  }
  for (char& c : joined) {
    if (c == '\n') c = ' ';
  }
  return clip_chars(joined, 160);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

}  // namespace brelk
