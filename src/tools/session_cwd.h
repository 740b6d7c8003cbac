// The session working directory: the directory a session's tools start in,
// kept between tool calls in "<session output directory>/cwd" so every
// process that opens the session sees the same value. No locks: only the
// process holding the session's writer lock runs its tools.
#ifndef BRELK_TOOLS_SESSION_CWD_H_
#define BRELK_TOOLS_SESSION_CWD_H_

#include <filesystem>
#include <string_view>

namespace brelk {

// The stored directory when it still names a directory, else the process's
// current directory, else ".". Never fails.
std::filesystem::path session_cwd(const std::filesystem::path& transcript);

// `text` itself when absolute, else `base` joined with it; normalised
// lexically either way.
std::filesystem::path resolve_in_session_cwd(std::string_view text, const std::filesystem::path& base);

// Drops "." components and folds "name/.." pairs without consulting the file
// system. A ".." that has no name before it stays (or, right after the root,
// goes: "/.." is "/"). An empty result is "." ("/" for an absolute path).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// Stores `text` resolved against `base` as the new working directory when it
// is absolute and names an existing directory; every failure is silent.
void store_session_cwd(const std::filesystem::path& transcript, std::string_view text,
                       const std::filesystem::path& base);

// The process's current directory, or "." when it cannot be had.
std::filesystem::path current_dir_or_dot();

}  // namespace brelk

#endif  // BRELK_TOOLS_SESSION_CWD_H_
