/*
 * Decodes, checks, trims, splits, repairs and lower-cases UTF-8, with ICU supplying character
 * properties and case mappings. Counting, trimming, splitting and repair rest on decode_utf8,
 * which does not move the position on failure, so each caller decides whether to stop at a bad
 * byte or step over it. to_lower works character by character and starts over through ICU's case
 * map when it meets something that way cannot handle. A LowerCaseMap is filled once by its
 * constructor and then answers offset queries from its ordered pieces.
 */
#include "base/unicode.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

namespace brelk {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  std::size_t len;
  char32_t cp;
  // The smallest value that needs this many bytes; a smaller result is an overlong form, such as
  // C0 80, which decodes to 0.
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    // Reached by a continuation byte in lead position and by F8 and above.
    return std::nullopt;
  }
  // Must come before the loop, which reads len - 1 further bytes without a bounds check.
  if (pos + len > s.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char c = b(pos + i);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // ED A0 80 has well-formed bits but yields 0xD800, a surrogate, and is refused here. Only after
  // this test does `pos` move.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

// Chooses the shortest form by range: U+0436 becomes D0 B6. Surrogates and values above U+10FFFF
// are not filtered, so `c` has to be a scalar value for the output to be valid.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos < size) {
    // Whole transcripts pass through here; their runs of ASCII go eight
    // bytes at a time.
    while (pos + 8 <= size) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, because this position need not be aligned
      // for a 64-bit load.
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A set high bit marks a non-ASCII byte somewhere in the word. The mask is the same for
      // every byte, so byte order does not matter, and `pos` stays at the word's start for the
      // check below.
      if (word & 0x8080808080808080ull) break;
      pos += 8;
    }
    // A text of exactly eight letters ends here; without this line the length of an empty rest
    // would be 0 and the text would count as invalid.
    if (pos >= size) break;
    const std::size_t n = utf8_sequence_length(text.data() + pos, size - pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A failed decode leaves `pos` in place, so the step is made here. The cut sequence E2 82
    // therefore counts as two, though to_valid_utf8 replaces it with a single U+FFFD.
    if (!decode_utf8(text, pos)) ++pos;
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// The result is a view into the caller's bytes and must not outlive them. An invalid byte ends the
// trimming just as a visible character does.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = decode_utf8(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last scalar value.
    std::size_t start = end - 1;
    // Goes back over at most three continuation bytes, the most a sequence can have.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
      --start;
    }
    std::size_t probe = start;
    auto c = decode_utf8(text, probe);
    // The decoded character must end exactly at `end`. For a space followed by a stray 80, the
    // step back lands on the space, which decodes to one byte and leaves the 80 over, so nothing
    // is trimmed.
    if (!c || probe != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {

// Length of the longest start of a well-formed sequence at `pos` (at least 1):
// the unit that one U+FFFD replaces, as the Unicode standard recommends.
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(pos);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    // The narrowed ranges rule out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4) at the second byte.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
    unsigned char c = b(pos + len);
    // E2 82 78 stops at 78 with a length of 2, so both bytes share one replacement. ED A0 80 stops
    // at A0 with a length of 1, and the two bytes left are then replaced one by one.
    if (i == 0 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    ++len;
  }
  return len;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not copied yet
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    // Valid characters only lengthen the pending run, which is copied in one piece at the next bad
    // sequence or at the end.
    if (decode_utf8(bytes, pos)) continue;
    out.append(bytes.substr(run, start - run));
    out += "\xEF\xBF\xBD";
    // `pos` is still at `start` after the failed decode; the subpart is at least one byte long, so
    // the loop always advances.
    pos = start + maximal_subpart(bytes, start);
    run = pos;
  }
  out.append(bytes.substr(run));
  return out;
}

namespace {

// The case map's own path: context (a final sigma), one-to-many mappings
// and invalid bytes.
std::string to_lower_by_case_map(std::string_view text) {
  // Repaired first, so that the map sees valid text only and the failure returns below still hand
  // back valid UTF-8, though not lower-cased.
  std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return valid;
  // Lower-casing grows a text by at most three times (U+0130 and kin).
  std::string out(valid.size() * 3 + 4, '\0');
  int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                   static_cast<int32_t>(valid.size()), &status);
  // On overflow ICU still returns the full length needed, so one retry is enough. The status must
  // be reset first, because ICU functions do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                             static_cast<int32_t>(valid.size()), &status);
  }
  ucasemap_close(map);
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Lower-case code points of U+0000..U+07FF, the one- and two-byte
// characters, looked up instead of asked for one by one.
const std::array<char32_t, 0x800>& short_lower_table() {
  // Filled on the first call; the language makes the initialization of a local static safe across
  // threads.
  static const std::array<char32_t, 0x800> table = [] {
    std::array<char32_t, 0x800> t{};
    for (char32_t c = 0; c < t.size(); ++c) {
      // This is the simple one-to-one mapping, which is not enough for U+0130 and U+03A3; to_lower
      // tests for both before it reads the table.
      t[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    }
    return t;
  }();
  return table;
}

// Writes `c` at `out`; returns the position after it.
char* put_utf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  // In the root locale full lower-casing is the simple per-character mapping
  // everywhere but at U+0130 (which becomes two characters) and U+03A3 (a
  // final sigma depends on its neighbours); texts without them, and without
  // invalid bytes, take the quick way.
  const auto& table = short_lower_table();
  // A character grows by at most half its bytes (two bytes become three).
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  char* w = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char byte = *p;
    if (byte < 0x80) {
      *w++ = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
      ++p;
      continue;
    }
    char32_t c = 0;
    // Leads from C2 to DF with one continuation byte give U+0080 to U+07FF, so the index stays
    // inside the table. A cut or broken pair falls through to decode_utf8, which refuses it.
    if (byte >= 0xC2 && byte < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      c = (static_cast<char32_t>(byte & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
      // Starts over from the whole text and drops what was written so far, since a final sigma can
      // only be judged with its neighbours.
      if (c == 0x130 || c == 0x3A3) return to_lower_by_case_map(text);
      w = put_utf8(w, table[c]);
      continue;
    }
    std::size_t pos = static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
    auto decoded = decode_utf8(text, pos);
    if (!decoded) return to_lower_by_case_map(text);
    p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    w = put_utf8(w, static_cast<char32_t>(u_tolower(static_cast<UChar32>(*decoded))));
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

LowerCaseMap::LowerCaseMap(std::string_view text) : source_size_(text.size()) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Edits edits;
  // The sink appends to lowered_ while `edits` records how source and result lengths correspond.
  icu::StringByteSink<std::string> sink(&lowered_, static_cast<int32_t>(text.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, &edits, status);
  if (U_FAILURE(status)) {
    // Falls back to the text unchanged, with one piece that maps every byte to itself, so lookups
    // keep working.
    lowered_.assign(text);
    pieces_.push_back({0, text.size(), 0, text.size()});
    return;
  }
  // The fine iterator reports each change separately and also the unchanged stretches between
  // them, so the pieces cover the text without gaps.
  auto it = edits.getFineIterator();
  while (it.next(status)) {
    pieces_.push_back(
        {static_cast<std::size_t>(it.sourceIndex()), static_cast<std::size_t>(it.oldLength()),
         static_cast<std::size_t>(it.destinationIndex()), static_cast<std::size_t>(it.newLength())});
  }
}

const LowerCaseMap::Piece* LowerCaseMap::piece_at(std::size_t offset) const {
  // The last piece that starts at or before `offset` in the lowered text.
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                             [](std::size_t o, const Piece& p) { return o < p.lowered; });
  if (it == pieces_.begin()) return nullptr;
  --it;
  // As the pieces adjoin, this is true only at or past the end of the lowered text.
  if (offset >= it->lowered + it->lowered_len) return nullptr;
  return &*it;
}

std::size_t LowerCaseMap::source_begin(std::size_t offset) const {
  const Piece* p = piece_at(offset);
  if (!p) return source_size_;
  // With equal lengths the offset carries over byte for byte; otherwise it snaps to the piece's
  // start. In "xİS" the İ is source bytes 1 to 2 and lowered bytes 1 to 3, so offset 2 gives 1.
  if (p->source_len == p->lowered_len) return p->source + (offset - p->lowered);
  return p->source;
}

std::size_t LowerCaseMap::source_end(std::size_t offset) const {
  if (offset == 0) return 0;
  // An end is exclusive, so the piece that counts is the one holding the byte before it; offset 0
  // has none and is answered above. In "xİS", end 3 falls inside the İ and gives 1 + 2 = 3.
  const Piece* p = piece_at(offset - 1);
  if (!p) return source_size_;
  if (p->source_len == p->lowered_len) return p->source + (offset - p->lowered);
  return p->source + p->source_len;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    auto c = decode_utf8(text, pos);
    if (!c) {
      pos = start + 1;
      word += text[start];
    } else if (is_white_space(*c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word.
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace brelk
