// The web client's built files, Brotli-compressed into the program when it
// is built, found through a perfect hash over their paths.
#ifndef BRELK_DESKTOP_PACKAGED_ASSETS_H_
#define BRELK_DESKTOP_PACKAGED_ASSETS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

struct PackagedFile {
  std::string_view path;  // from the web root, with a leading "/"
  std::size_t offset;     // of its compressed bytes in the packed data
  std::size_t size;       // compressed
  std::size_t plain_size;
};

// The slot of a path in a table of `slots` (a power of two) entries; the
// packer looks for a seed under which no two paths share a slot.
inline std::size_t packaged_path_slot(std::string_view path, std::uint64_t seed, std::size_t slots) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h & (slots - 1));
}

// The packaged file at `path` ("/index.html"), or none.
const PackagedFile* find_packaged_file(std::string_view path);

// The file's plain bytes; none when the stored data does not decompress to
// its recorded size.
std::optional<std::string> unpack_file(const PackagedFile& file);

// The content type for a packaged path.
std::string_view packaged_content_type(std::string_view path);

}  // namespace brelk

#endif  // BRELK_DESKTOP_PACKAGED_ASSETS_H_
