/*
 * Narrows a directory listing to regular files, sorts them and passes each through checks of
 * extension, size and, for images, content. A file drops out at the first check it fails; going
 * over the ceiling or not being recognised as an image leaves a note, the other failures are
 * silent.
 */
#include "exec/attachments.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/directory.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// Takes size, ceiling and name in that order. It is formatted through fmt::runtime, so a mismatch
// with the arguments would throw at run time instead of failing the build.
constexpr std::string_view kTooLarge = "\n[вложение отброшено: {} Б > потолка {} Б — {}]";
constexpr std::string_view kNotAnImage = "\n[вложение не распознано как изображение: {}]";

std::string display_name(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  return is_valid_utf8(name) ? name : std::string("?");
}

}  // namespace

CollectedAttachments collect_attachments(const std::filesystem::path& dir,
                                         std::uint64_t max_attachment_bytes) {
  CollectedAttachments collected;
  auto names = list_directory(dir);
  if (!names) return collected;

  std::vector<std::filesystem::path> files;
  for (const auto& name : *names) {
    auto path = dir / name;
    if (path_is_file(path)) files.push_back(std::move(path));  // links followed
  }
  // One directory: comparing names byte by byte is code point order.
  std::sort(files.begin(), files.end());

  for (const auto& path : files) {
    auto type = mime_from_extension(path.native());
    if (!type) continue;
    // With an error code, a file that vanished after the listing is skipped instead of throwing.
    std::error_code size_ec;
    std::uint64_t size = std::filesystem::file_size(path, size_ec);
    if (size_ec) continue;
    if (size > max_attachment_bytes) {
      collected.notes.push_back(
          fmt::format(fmt::runtime(kTooLarge), size, max_attachment_bytes, display_name(path)));
      continue;
    }
    Part part;
    part.kind = type->kind;
    part.path = to_valid_utf8(path.native());
    part.mime = type->mime;
    part.bytes = size;
    if (part.kind == "image") {
      // Reads by the raw `path`, since `part.path` may have had bytes replaced. An unreadable file
      // takes the same route as an unrecognised one: width 0 means no image.
      auto content = read_file(path);
      ImageSize size_px = content ? image_dimensions(*content, part.mime) : ImageSize{};
      if (size_px.width == 0) {
        collected.notes.push_back(fmt::format(fmt::runtime(kNotAnImage), display_name(path)));
        continue;
      }
      part.width = size_px.width;
      part.height = size_px.height;
    }
    collected.parts.push_back(std::move(part));
  }
  return collected;
}

}  // namespace brelk
