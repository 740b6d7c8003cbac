/*
 * Derives from an attachment's filename the extension to store it under, its content type and the
 * name to display. The functions look at the name only, not at the content. A name without a
 * usable extension gives an empty extension or the generic octet-stream type, not an error.
 */
#include "surface/attachment_names.h"

#include "base/text.h"

namespace brelk {

namespace {

constexpr std::size_t kMaxStoredExtension = 16;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Keeps the case: the extension "PDF" gives ".PDF". One of 17 characters, or with anything but
// ASCII letters and digits, gives "".
std::string stored_extension(std::string_view filename) {
  auto extension = path_extension(filename);
  if (!extension || extension->size() > kMaxStoredExtension) return "";
  for (char c : *extension) {
    if (!is_ascii_alnum(c)) return "";
  }
  return "." + std::string(*extension);
}

MimeType attachment_type(std::string_view filename) {
  if (auto media = mime_from_extension(filename)) return *media;
  auto extension = path_extension(filename);
  const std::string lower = extension ? ascii_lower(*extension) : "";
  if (lower == "md" || lower == "txt" || lower == "csv" || lower == "log") return {"file", "text/plain"};
  if (lower == "json") return {"file", "application/json"};
  return {"file", "application/octet-stream"};
}

std::string served_content_type(std::string_view path) {
  MimeType type = attachment_type(path);
  if (type.mime == "text/plain") return "text/plain; charset=utf-8";
  return std::string(type.mime);
}

// Control characters are dropped, not replaced: "a", newline, "b" becomes "ab", and a name made
// only of them becomes empty.
std::string attachment_display_name(std::string_view filename) {
  std::string out;
  out.reserve(filename.size());
  for (std::size_t i = 0; i < filename.size(); ++i) {
    const auto c = static_cast<unsigned char>(filename[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < filename.size()) {
      const auto next = static_cast<unsigned char>(filename[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // Skips the second byte too, which would otherwise stay behind as a stray continuation
        // byte.
        ++i;
        continue;
      }
    }
    out.push_back(filename[i]);
  }
  return out;
}

}  // namespace brelk
