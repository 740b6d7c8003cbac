// Reading a file that must lie inside a directory tree. The check is made on
// the opened descriptor, so neither ".." nor a link pointing out of the tree
// nor a rename between check and read can hand out a file outside it.
#ifndef BRELK_PLATFORM_CONFINED_FILE_H_
#define BRELK_PLATFORM_CONFINED_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/file_reader.h"

namespace brelk {

struct ConfinedEntry {
  enum class Kind { kFile, kDirectory, kMissing };
  Kind kind = Kind::kMissing;
  std::string content;  // for kFile
};

// `root` must be canonical (no links, absolute). `relative` is joined to it;
// what it resolves to outside `root`, or cannot be opened, is kMissing. A
// read failure of a file that did open is an error.
Result<ConfinedEntry> read_confined_entry(const std::filesystem::path& root,
                                          const std::filesystem::path& relative);

// True when `path` is `root` or lies below it, compared component by
// component (both canonical).
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// A file opened for serving once its descriptor has shown it to be a regular
// file inside one of `roots` (canonical). The check is made on what the
// descriptor points at, so a link swapped in after the caller's checks
// cannot lead out.
struct FileWithin {
  enum class Outcome { kOpened, kMissing, kOutside, kNotFile };
  Outcome outcome = Outcome::kMissing;
  std::optional<FileReader> reader;  // for kOpened
  std::uint64_t size = 0;
};
FileWithin open_file_within(const std::filesystem::path& path,
                            const std::vector<std::filesystem::path>& roots);

}  // namespace brelk

#endif  // BRELK_PLATFORM_CONFINED_FILE_H_
