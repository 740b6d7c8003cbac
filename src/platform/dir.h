// File identity and links: link checks without following,
// hard links, executable copies and the current directory. Every descriptor
// opened here is close-on-exec.
#ifndef BRELK_PLATFORM_DIR_H_
#define BRELK_PLATFORM_DIR_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelk {

// Whether `p` itself is a symbolic link (not followed); nullopt when its
// metadata cannot be read.
std::optional<bool> path_is_symlink(const std::filesystem::path& p);

// Whether both paths name the same file (device and inode, links followed);
// false when either cannot be read.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// link(2): a new name `link` for the file `target`; fails when `link` exists.
Status make_hard_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Copies the content of `from` into the new file `to` (created exclusively,
// with the source's permission bits) and syncs it. A partly written copy is
// removed on failure.
Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A new directory "<prefix>XXXXXX" (random letters) in $TMPDIR, else /tmp,
// that only this user may enter (0700).
Result<std::filesystem::path> make_private_temp_directory(const std::string& prefix);

// The process's current directory.
Result<std::filesystem::path> current_directory();

// chdir(2). Changes the directory of the whole process: call only while no
// other thread depends on it.
Status set_current_directory(const std::filesystem::path& dir);

}  // namespace brelk

#endif  // BRELK_PLATFORM_DIR_H_
