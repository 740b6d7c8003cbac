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
