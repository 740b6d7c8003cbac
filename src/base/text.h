// Shortening texts for display and for the model. Characters are Unicode
// scalar values of UTF-8 text (a byte starts one unless it is 10xxxxxx); no
// helper ever splits one.
#ifndef BRELK_BASE_TEXT_H_
#define BRELK_BASE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelk {

// A text of more than `limit` characters loses its middle: the first
// floor(3*limit/4) and the last floor(limit/4) characters stay around the
// marker "\n[... обрезано {cut} символов из {total} ...]\n".
std::string truncate_middle(std::string_view text, std::size_t limit);

// The start and the end truncate_middle keeps of a text of more than `limit`
// characters.
struct MiddleCutEnds {
  std::string_view head;
  std::string_view tail;
};
MiddleCutEnds middle_cut_ends(std::string_view text, std::size_t limit);

// The marker truncate_middle puts between them.
std::string middle_cut_marker(std::uint64_t cut, std::uint64_t total);

// Replaces every occurrence of `from` in `text`, left to right; the inserted
// text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The first `limit` characters, nothing appended.
std::string_view first_chars(std::string_view text, std::size_t limit);

// The first `limit` characters, followed by "…" when the text had more.
std::string clip_chars(std::string_view text, std::size_t limit);

// The words joined by spaces, line feeds turned into spaces, clipped to 160
// characters: one display line for a tool call's arguments.
std::string one_line_preview(const std::vector<std::string>& words);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The escape JSON and TOML basic strings share for a quotation mark, a
// backslash and the control characters that have a two-character form;
// empty for any other byte.
std::string_view short_escape(unsigned char c);

}  // namespace brelk

#endif  // BRELK_BASE_TEXT_H_
