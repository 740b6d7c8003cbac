/*
 * Maps a file name to a content type by cutting out the extension, lower-casing it and scanning a
 * small table; the name alone decides, and no file is opened.
 */
#include "base/content_type.h"

#include <string>
#include <utility>

#include "base/text.h"

namespace brelk {

std::string_view content_type_for(std::string_view file_name) {
  // The entries view string literals, so a returned view stays valid after the call.
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},    {"png", "image/png"},
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},
      {"avif", "image/avif"},      {"ico", "image/x-icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},         {"otf", "font/otf"},
      {"txt", "text/plain"},       {"wasm", "application/wasm"},
      {"xml", "text/xml"},         {"pdf", "application/pdf"},
  };
  auto dot = file_name.rfind('.');
  auto slash = file_name.rfind('/');
  // A dot before the last slash belongs to a directory: in "v1.2/README" the dot is at 2 and the
  // slash at 4.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // For a name ending in a dot this is the empty string, which matches no entry.
  const std::string ext = ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace brelk
