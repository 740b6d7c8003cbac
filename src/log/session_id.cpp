/*
 * Builds session ids from a clock reading and a process id, and decides which strings may serve as
 * ids. Generation tries candidates against the transcript files on disk, while checking is pure
 * string work in two layers: the plain-name rule, then a UUID or digits-hyphen-digits shape on top
 * of it. check_session_id turns the first layer's answer into an error that quotes the id.
 */
#include "log/session_id.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/quoted_value.h"
#include "base/time.h"
#include "log/session_paths.h"
#include "platform/process_info.h"

namespace brelk {

std::string make_session_id(std::uint64_t unix_seconds, std::uint32_t pid) {
  // The remainder is not padded: pid 4300007 gives "7", not "00007".
  return fmt::format("{}-{}", unix_seconds, pid % 100000);
}

std::string free_session_id(const std::filesystem::path& sessions_dir, std::uint64_t unix_seconds,
                            std::uint32_t pid, std::string_view current) {
  for (;; ++unix_seconds) {
    std::string id = make_session_id(unix_seconds, pid);
    if (id == current) continue;
    std::error_code ec;
    // With an error_code, exists() answers false on failure instead of throwing, so a directory
    // that is missing or can't be examined ends the search at the current candidate.
    if (std::filesystem::exists(transcript_path(sessions_dir, id), ec)) continue;
    return id;
  }
}

std::string new_free_session_id(const std::filesystem::path& sessions_dir, std::string_view current) {
  return free_session_id(sessions_dir, unix_now(), current_pid(), current);
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded, so `b` must be given in lower case.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool is_uuid(std::string_view s) {
  // The length picks the form first, which keeps the fixed offsets below in range: 38 is 36 plus
  // two braces, 45 is 36 plus the nine characters of the prefix.
  switch (s.size()) {
    case 32:
      return all_hex(s);
    case 36:
      return is_hyphenated_uuid(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    case 45:
      return equals_ignoring_ascii_case(s.substr(0, 9), "urn:uuid:") && is_hyphenated_uuid(s.substr(9));
    default:
      return false;
  }
}

bool is_cli_id(std::string_view s) {
  auto hyphen = s.find('-');
  // all_of holds for an empty range, so empty halves have to be refused here. A second hyphen
  // lands in `b` and fails the digit test, as in "123-45-review".
  if (hyphen == std::string_view::npos || hyphen == 0 || hyphen + 1 == s.size()) return false;
  std::string_view a = s.substr(0, hyphen), b = s.substr(hyphen + 1);
  return std::all_of(a.begin(), a.end(), is_digit) && std::all_of(b.begin(), b.end(), is_digit);
}

}  // namespace

bool is_plain_session_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
    // characters below 0x20, refusing names such as "сессия".
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < id.size()) {
      const unsigned char next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

Status check_session_id(std::string_view id) {
  if (is_plain_session_id(id)) return {};
  return Error::invalid_input(fmt::format(
      "недопустимый id сессии {}: нужно простое имя — не пустое, не «.» и не «..», без «/», «\\» "
      "и управляющих символов",
      quoted_value(id)));
}

bool is_valid_session_id(std::string_view id) {
  return is_plain_session_id(id) && (is_uuid(id) || is_cli_id(id));
}

}  // namespace brelk
