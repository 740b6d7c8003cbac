#include "tools/cd_scan.h"

#include <vector>

#include <unicode/uchar.h>

#include "base/unicode.h"

namespace brelk {

namespace {

// Segments of the command at ";", "|", "&" and line feeds outside quotes and
// outside "$(...)"; each separator character ends one, so "&&" leaves an
// empty segment between.
std::vector<std::string> split_segments(std::string_view cmd) {
  std::vector<std::string> segments;
  std::string current;
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    const char c = cmd[i];
    if (quote) {
      current += c;
      if (c == quote) quote = 0;
    } else if (c == '\\') {
      // A trailing backslash has nothing to take and is dropped.
      if (i + 1 < cmd.size()) {
        current += c;
        current += cmd[++i];
      }
    } else if (depth > 0) {
      current += c;
      if (c == '(') ++depth;
      if (c == ')') --depth;
    } else if (c == '$' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
      current += "$(";
      ++i;
      depth = 1;
    } else if (c == '\n' || c == ';' || c == '|' || c == '&') {
      segments.push_back(std::move(current));
      current.clear();
    } else {
      if (c == '\'' || c == '"') quote = c;
      current += c;
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

// Words at Unicode white space outside quotes; quote characters are dropped,
// and a quoted empty text is an empty word.
std::vector<std::string> split_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  std::size_t pos = 0;
  while (pos < segment.size()) {
    std::size_t start = pos;
    auto c = decode_utf8(segment, pos);
    if (!c) {
      word += segment[pos++];
      in_word = true;
      continue;
    }
    if (quote) {
      if (*c == quote) {
        quote = 0;
      } else {
        word.append(segment.substr(start, pos - start));
      }
    } else if (is_white_space(*c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (*c == U'\'' || *c == U'"') {
      quote = *c;
      in_word = true;
    } else {
      word.append(segment.substr(start, pos - start));
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

bool is_alphanumeric(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// NAME=VALUE with a name of alphanumerics and "_" that does not start with
// an ASCII digit.
bool is_assignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = word.substr(0, eq);
  if (name[0] >= '0' && name[0] <= '9') return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto c = decode_utf8(name, pos);
    if (!c || !(*c == U'_' || is_alphanumeric(*c))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cd_scan_target(std::string_view command) {
  std::optional<std::string> target;
  for (const std::string& segment : split_segments(command)) {
    std::vector<std::string> words = split_words(segment);
    std::size_t first = 0;
    while (first < words.size() && is_assignment(words[first])) ++first;
    if (words.size() < first + 2 || words[first] != "cd") continue;
    const std::string& arg = words[first + 1];
    if (arg.empty() || arg == "-" || arg.find_first_of("$`") != std::string::npos) continue;
    target = arg;
  }
  return target;
}

}  // namespace brelk
