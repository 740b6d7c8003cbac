// Reading a file that must lie inside a directory tree. The check is made on
// the opened descriptor, so neither ".." nor a link pointing out of the tree
// nor a rename between check and read can hand out a file outside it.
#ifndef BRELK_PLATFORM_CONFINED_FILE_H_
#define BRELK_PLATFORM_CONFINED_FILE_H_

#include <filesystem>
#include <string>

#include "base/error.h"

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

}  // namespace brelk

#endif  // BRELK_PLATFORM_CONFINED_FILE_H_
