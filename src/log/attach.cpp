/*
 * Converts attachment parts to and from JSON, and works out from a path or from leading bytes what
 * a file holds. Reading and writing text go through the field list in Part, while the generic
 * array names its keys by hand, so a new field must be added in both places. A MIME lookup runs
 * from path to extension to table row, and image_dimensions picks its parser by the same MIME
 * spellings. The parsers share byte readers without bounds checks, so each one tests the length
 * before it reads.
 */
#include "log/attach.h"

#include <array>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/text.h"
#include "base/unicode.h"

namespace brelk {

namespace {

struct MimeRow {
  std::string_view extension;
  MimeType type;
};

// Extensions stand in lower case because the lookup lowers its input first. The declared count
// must match the rows: a spare one would be an empty row, and a path ending in a dot would match
// it.
constexpr std::array<MimeRow, 11> kMimeTable = {{
    {"png", {"image", "image/png"}},
    {"jpg", {"image", "image/jpeg"}},
    {"jpeg", {"image", "image/jpeg"}},
    {"gif", {"image", "image/gif"}},
    {"webp", {"image", "image/webp"}},
    {"mp3", {"audio", "audio/mpeg"}},
    {"wav", {"audio", "audio/wav"}},
    {"ogg", {"audio", "audio/ogg"}},
    {"mp4", {"video", "video/mp4"}},
    {"webm", {"video", "video/webm"}},
    {"pdf", {"file", "application/pdf"}},
}};

// Byte readers over `data`; callers check the length first.
std::uint32_t byte_at(std::string_view data, std::size_t i) {
  // Without the cast a byte of 0x80 or more would sign-extend where char is signed, turning 0xFF
  // into 0xFFFFFFFF.
  return static_cast<unsigned char>(data[i]);
}
std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i) | byte_at(d, i + 1) << 8; }
std::uint32_t le24(std::string_view d, std::size_t i) { return le16(d, i) | byte_at(d, i + 2) << 16; }
std::uint32_t le32(std::string_view d, std::size_t i) { return le24(d, i) | byte_at(d, i + 3) << 24; }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }

ImageSize jpeg_size(std::string_view d) {
  if (d.size() < 12) return {};
  std::size_t p = 2;  // the start-of-image marker is not checked
  // The furthest byte read in the loop is p + 8, so this bound covers each branch.
  while (p + 9 < d.size()) {
    if (byte_at(d, p) != 0xFF) {
      p += 1;
      continue;
    }
    std::uint32_t marker = byte_at(d, p + 1);
    if (marker == 0xFF) {
      p += 1;  // fill byte
    } else if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
      p += 2;  // markers without a length
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return {be16(d, p + 7), be16(d, p + 5)};  // start of frame: height, then width
    } else {
      // The length counts its own two bytes but not the marker's two, so a length of 5 moves p by
      // 7; even a zero length moves it forward.
      p += be16(d, p + 2) + 2;
    }
  }
  return {};
}

ImageSize png_size(std::string_view d) {
  if (d.size() < 24 || d.substr(0, 8) != "\x89PNG\r\n\x1a\n") return {};
  return {be32(d, 16), be32(d, 20)};
}

ImageSize gif_size(std::string_view d) {
  if (d.size() < 10 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return {};
  return {le16(d, 6), le16(d, 8)};
}

ImageSize webp_size(std::string_view d) {
  if (d.size() < 30 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP" ||
      d.substr(12, 3) != "VP8") {
    return {};
  }
  switch (d[15]) {
    case ' ':
      // The low 14 bits hold the size and the top two a scaling hint: 0xC280 gives 0x0280, or 640.
      return {le16(d, 26) & 0x3FFF, le16(d, 28) & 0x3FFF};
    case 'L': {
      std::uint32_t v = le32(d, 21);
      // Sizes are stored less one, so zero bits mean one pixel.
      return {(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
    }
    case 'X':
      return {1 + le24(d, 24), 1 + le24(d, 27)};
    default:
      return {};
  }
}

std::string_view binary_label(std::string_view d) {
  // substr stops at the end of the data, so input shorter than a magic number just fails to match.
  auto starts = [&](std::string_view magic) { return d.substr(0, magic.size()) == magic; };
  // The literal is split because the hex escape would otherwise take in the E.
  if (starts("\x7f"
             "ELF"))
    return "ELF";
  if (starts("\xcf\xfa\xed\xfe") || starts("\xce\xfa\xed\xfe")) return "Mach-O";
  if (starts("MZ")) return "PE/DOS";
  if (starts("\x1f\x8b")) return "gzip";
  if (starts("PK\x03\x04")) return "zip";
  if (starts("\x89PNG")) return "PNG";
  if (starts("\xff\xd8\xff")) return "JPEG";
  if (starts("%PDF")) return "PDF";
  return "application/octet-stream";
}

}  // namespace

void serialize_part(const Part& part, std::string& out) {
  JsonWriter w(out);
  write_record(w, part);
}

Result<Part> deserialize_part(std::string_view text) {
  JsonReader r(text);
  Part part;
  json_read(r, part);
  // Runs before the one error check, so text after the object is reported like a bad field.
  r.finish();
  if (!r.ok()) return r.error().to_error();
  return part;
}

boost::json::value part_to_json(const std::vector<Part>& parts) {
  boost::json::array out;
  out.reserve(parts.size());
  for (const Part& p : parts) {
    out.push_back(boost::json::object{
        {"kind", p.kind},
        {"path", p.path},
        {"mime", p.mime},
        {"bytes", p.bytes},
        {"width", p.width},
        {"height", p.height},
    });
  }
  return out;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  // The last component that is neither empty nor ".".
  std::string_view name;
  std::string_view rest = path;
  // Walks back over trailing separators and single dots: "dir/x.png/./" drops "" and "." before it
  // settles on "x.png".
  while (!rest.empty()) {
    std::size_t sep = rest.find_last_of("/\\");
    std::string_view component = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
    if (!component.empty() && component != ".") {
      name = component;
      break;
    }
    if (sep == std::string_view::npos) break;
    rest = rest.substr(0, sep);
  }
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A view into the caller's path, valid only as long as that text is.
  return name.substr(dot + 1);
}

std::optional<MimeType> mime_from_extension(std::string_view path) {
  auto extension = path_extension(path);
  if (!extension || !is_valid_utf8(*extension)) return std::nullopt;
  const std::string lower = ascii_lower(*extension);
  for (const auto& row : kMimeTable) {
    if (row.extension == lower) return row.type;
  }
  return std::nullopt;
}

ImageSize image_dimensions(std::string_view data, std::string_view mime) {
  if (mime == "image/jpeg") return jpeg_size(data);
  if (mime == "image/png") return png_size(data);
  if (mime == "image/gif") return gif_size(data);
  if (mime == "image/webp") return webp_size(data);
  return {};
}

std::string describe_binary_output(std::string_view data) {
  return describe_binary_output(data, data.size());
}

std::string describe_binary_output(std::string_view leading, std::uint64_t length) {
  return fmt::format("[бинарный вывод, {} Б, {}]", length, binary_label(leading));
}

}  // namespace brelk
