// Directory listing and the metadata of one entry as the listing sees it.
#ifndef BRELK_PLATFORM_DIRECTORY_H_
#define BRELK_PLATFORM_DIRECTORY_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelk {

// The names of the entries of `dir` (without "." and ".."), in the order the
// system gives them. Fails when the directory cannot be opened.
Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir);

// An entry's own metadata: a symbolic link is reported as a link, never
// followed.
struct EntryInfo {
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the Unix epoch; negative before it
};

// lstat(2).
Result<EntryInfo> entry_info(const std::filesystem::path& path);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DIRECTORY_H_
