// Unicode helpers over UTF-8 text: validity, scalar counting, White_Space
// trimming. Texts are std::string holding UTF-8; invalid input is never UB.
#ifndef BRELK_BASE_UNICODE_H_
#define BRELK_BASE_UNICODE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelk {

bool is_valid_utf8(std::string_view text);

// Decodes one scalar value at `pos`; on invalid input returns nullopt and
// leaves `pos` unchanged.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

// The length (1 to 4) of the well-formed UTF-8 sequence that the `size`
// bytes at `p` begin with, or 0 when they begin with none (no bytes
// included): what decode_utf8 accepts, without decoding, for the loops that
// only copy valid text through.
inline std::size_t utf8_sequence_length(const char* p, std::size_t size) {
  if (size == 0) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  auto continues = [b](std::size_t i) { return (b[i] & 0xC0) == 0x80; };
  const unsigned char lead = b[0];
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;  // a continuation byte, or an overlong lead
  if (lead < 0xE0) return size >= 2 && continues(1) ? 2 : 0;
  if (lead < 0xF0) {
    if (size < 3 || !continues(1) || !continues(2)) return 0;
    if (lead == 0xE0 && b[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && b[1] > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (lead < 0xF5) {
    if (size < 4 || !continues(1) || !continues(2) || !continues(3)) return 0;
    if (lead == 0xF0 && b[1] < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b[1] > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}
inline std::size_t utf8_sequence_length(std::string_view text) {
  return utf8_sequence_length(text.data(), text.size());
}
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values (invalid bytes count one each).
std::size_t count_chars(std::string_view text);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);

// General category Nd, Nl or No.
bool is_numeric(char32_t c);

// Below U+0020, or U+007F..U+009F.
bool is_control(char32_t c);

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The words of `text` between runs of White_Space; invalid bytes belong to
// the word they stand in.
std::vector<std::string> split_white_space(std::string_view text);

// Replaces every invalid sequence with U+FFFD, one per maximal invalid
// subpart as the Unicode standard recommends.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing, root locale (so "Σ" at a word's end becomes
// "ς" and one character may become several). Invalid bytes become U+FFFD.
std::string to_lower(std::string_view text);

// Full lower-casing of a valid UTF-8 text that remembers which bytes of the
// original each piece of the result came from, so that a place found in the
// lower-cased text can be cut out of the original even where one character
// became several (or several bytes became fewer).
class LowerCaseMap {
 public:
  explicit LowerCaseMap(std::string_view text);

  const std::string& lowered() const { return lowered_; }
  // The original byte offset where the piece holding lowered byte `offset`
  // begins (the original's size at or past the end).
  std::size_t source_begin(std::size_t offset) const;
  // The original byte offset that an end at lowered byte `offset` reaches:
  // a cut inside a piece takes the whole piece.
  std::size_t source_end(std::size_t offset) const;

 private:
  struct Piece {
    std::size_t source = 0, source_len = 0, lowered = 0, lowered_len = 0;
  };
  const Piece* piece_at(std::size_t offset) const;

  std::string lowered_;
  std::size_t source_size_ = 0;
  std::vector<Piece> pieces_;  // in order; unchanged runs map byte for byte
};

}  // namespace brelk

#endif  // BRELK_BASE_UNICODE_H_
