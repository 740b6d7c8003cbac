// A new file written into a directory that must be a directory itself, for
// the per-session directories that others could replace with a link. Made
// with the other durable writes in fs_posix.cpp, which it shares.
#ifndef BRELK_PLATFORM_OWN_DIRECTORY_H_
#define BRELK_PLATFORM_OWN_DIRECTORY_H_

#include <filesystem>
#include <string>

#include "base/error.h"

namespace brelk {

// write_new_file_synced for a file `name` in `dir`: a missing `dir` is
// created private to the user (its parent must exist), one found with wider
// bits is narrowed, a link there is refused and never followed, and the file
// is made in the directory that was opened, so a link swapped in later leads
// nowhere.
Status write_new_file_in_directory(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& content, unsigned mode);

}  // namespace brelk

#endif  // BRELK_PLATFORM_OWN_DIRECTORY_H_
