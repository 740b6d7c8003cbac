// Bounded reads of files that a writer may be growing: metadata with
// nanosecond times, one slice at an offset, and a walk over fixed blocks.
#ifndef BRELK_PLATFORM_FILE_SLICE_H_
#define BRELK_PLATFORM_FILE_SLICE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the Unix epoch; negative before it
  bool is_regular = false;
  bool operator==(const FileStat&) const = default;
};

// stat(2), following links.
Result<FileStat> stat_path(const std::filesystem::path& path);

// Up to `max` bytes from `offset` (fewer at the end of the file).
Result<std::string> read_file_slice(const std::filesystem::path& path, std::uint64_t offset,
                                    std::size_t max);

// Hands the file to `block` in pieces of up to `block_size` bytes, in order,
// until the end or until `block` returns false.
Status read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                        const std::function<bool(std::string_view)>& block);

}  // namespace brelk

#endif  // BRELK_PLATFORM_FILE_SLICE_H_
