// Attachment parts: the record of one file attached to a step of a session,
// and the small content functions used where parts are made: MIME type by
// extension, image size from the header, a label for binary tool output.
#ifndef BRELK_LOG_ATTACH_H_
#define BRELK_LOG_ATTACH_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_read.h"
#include "base/json_struct.h"
#include "base/json_write.h"

namespace brelk {

struct Part {
  std::string kind;  // "image", "audio", "video" or "file" as the system makes them
  std::string path;  // as its maker wrote it
  std::string mime;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;  // pixels; 0 when unknown or not an image
  std::uint32_t height = 0;

  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("kind", s.kind, FieldRule::kRequired);
    f("path", s.path, FieldRule::kRequired);
    f("mime", s.mime, FieldRule::kRequired);
    f("bytes", s.bytes, FieldRule::kRequired);
    f("width", s.width, FieldRule::kDefault);
    f("height", s.height, FieldRule::kDefault);
  }
  bool operator==(const Part&) const = default;
};

inline void json_write(JsonWriter& w, const Part& p) { write_record(w, p); }
// Reads a part positioned in a larger document (a record's parts, a stored
// attachment).
inline void json_read(JsonReader& r, Part& p) { read_record(r, p, "struct Part"); }

// Appends the compact object with all six keys in field order.
void serialize_part(const Part& part, std::string& out);

// One part from a complete JSON text; only white space may follow it.
Result<Part> deserialize_part(std::string_view text);

// The parts as a generic JSON array (for events and history replies, whose
// writer orders the keys by bytes).
boost::json::value part_to_json(const std::vector<Part>& parts);

struct MimeType {
  std::string_view kind;
  std::string_view mime;
  bool operator==(const MimeType&) const = default;
};

// What follows the last "." of the path's last component, when that dot is
// not its first character: "" for a name ending in a dot, none for a name
// without one (".", ".." and ".bashrc" included).
std::optional<std::string_view> path_extension(std::string_view path);

// Kind and MIME type by the path's last extension, case-insensitively;
// nullopt for extensions outside the table.
std::optional<MimeType> mime_from_extension(std::string_view path);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The pixel size read from the header of `data` in the format that `mime`
// names (PNG, GIF, JPEG, WebP); (0, 0) when it cannot be read.
ImageSize image_dimensions(std::string_view data, std::string_view mime);

// "[бинарный вывод, {n} Б, {label}]" with a label found by magic number.
std::string describe_binary_output(std::string_view data);
// The same for output of which only the start is at hand (the label needs at
// most its first four bytes): `length` is the output's full size.
std::string describe_binary_output(std::string_view leading, std::uint64_t length);

}  // namespace brelk

#endif  // BRELK_LOG_ATTACH_H_
