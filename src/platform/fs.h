// Files: whole-file reads, durable writes and atomic replacement. Every
// descriptor opened here is close-on-exec; errno becomes an Error only in
// `errno_error`.
#ifndef BRELK_PLATFORM_FS_H_
#define BRELK_PLATFORM_FS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelk {

// An Error for `code` with the system's description (system_reason).
Error errno_error(int code);

// The system's description of `code`: strerror in the language of the
// user's locale (LC_MESSAGES) when the system has that locale, else the
// system's own text; a want of descriptors says so after it
// (descriptor_shortage.h).
std::string system_reason(int code);

// What was being done to a file when the system refused.
enum class FileAction { kOpen, kRead, kWrite, kCreateDirectory, kRename, kRemove };

// An OS failure of `action` on `path` as the user reads it, e.g. "не удалось
// записать /data/sessions/1-2.jsonl: No space left on device"; the code and
// its kind are kept.
Error path_error(FileAction action, const std::filesystem::path& path, int code);

// The sentence of path_error for a reason given as text (a library's own
// description of what the system refused).
std::string path_failure_text(FileAction action, const std::filesystem::path& path,
                              std::string_view reason);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// open(2) for the file classes of this layer: a regular file only, never
// reached through a symbolic link at the last component and never blocking on
// a FIFO. A link, FIFO, directory or device there is refused with a clear
// message (the error of a missing file stays "not found"). The descriptor is
// close-on-exec and blocking.
Result<int> open_regular_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);

// The whole file as bytes, when `path` is a regular file itself (no link
// followed, no FIFO waited on): for files others can put there, such as
// transcripts and mail.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// The whole file, refused with a clear message unless it is valid UTF-8.
Result<std::string> read_text_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `content`, without syncing. `mode`
// is for a new file; an existing one keeps its bits unless `mode` is private
// (no group or other bits), which narrows it too.
Status write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0666);

// Writes `content` to `temp` (created exclusively, so two writers never share
// it), syncs it and renames it over `target`. On failure the temp file is
// removed and `target` is untouched.
Status replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& temp,
                               const std::string& content);

// A temp name beside `target` that no other call of this process or any other
// process uses, one with a reused pid included (containers restart with the
// same pid): "<target>.<pid>.<counter>.<random hex>.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// Creates a new file named `prefix` followed by a random hex part, exclusively
// (a name that is taken is retried under a fresh one), writes and syncs
// `content` and returns its path. A partly written file is removed on failure.
Result<std::filesystem::path> write_unique_temp_synced(const std::filesystem::path& prefix,
                                                       const std::string& content, unsigned mode);

// Content made piece by piece, never held whole: it calls `write` with each
// piece in order and passes on the first failure of `write`.
using PieceWriter = std::function<Status(std::string_view piece)>;
using ContentPieces = std::function<Status(const PieceWriter& write)>;

// The same for content given in pieces.
Result<std::filesystem::path> write_unique_temp_synced(const std::filesystem::path& prefix,
                                                       const ContentPieces& content, unsigned mode);

// Removes the entries of `dir` named `prefix` followed by digits, lower-case
// hex letters and dots only: the temp files a killed writer of that pattern
// left. Only for callers holding the lock every such writer takes.
void remove_stale_temps(const std::filesystem::path& dir, std::string_view prefix);

// The permission bits of the file `p` names; none when it cannot be looked at.
std::optional<unsigned> file_mode(const std::filesystem::path& p);
// chmod(2), so a replacement keeps the bits the umask would narrow.
Status set_file_mode(const std::filesystem::path& p, unsigned mode);

// Same, but mode 0600 for the file (secrets and conversations).
Status replace_secret_file_atomically(const std::filesystem::path& target,
                                      const std::filesystem::path& temp, const std::string& content);

// Creates `dir` and its missing ancestors with the given mode for new ones.
Status make_directories(const std::filesystem::path& dir, unsigned mode = 0777);

// Modes of what holds conversations or secrets: only the user may read it,
// whatever the umask.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// make_directories with kPrivateDirMode for new ones; `dir` itself, when an
// older run made it with wider bits, is narrowed (keep_private).
Status make_private_directories(const std::filesystem::path& dir);

// Drops the group and other bits of the file or directory `p` itself (a link
// is left alone, never followed). Missing, already private or not ours is no
// error: the caller only narrows what it finds.
void keep_private(const std::filesystem::path& p);

// The same for a file already open as `fd`; errno when fchmod refuses.
Status keep_open_file_private(int fd);

// Creates `path` empty and private when missing, else narrows it like
// keep_private: for files that another library then opens by name with
// whatever mode it likes (the SQLite store and its companions take the
// database file's bits).
Status ensure_private_file(const std::filesystem::path& path);

// Metadata checks that follow symbolic links and never fail.
// What tells one version of a file from another without reading it: its
// identity, size and modification time in nanoseconds. A rename over the
// file changes the identity, an edit in place the size or the time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file `p` names (links followed); none when it cannot be
// looked at.
std::optional<FileStamp> file_stamp(const std::filesystem::path& p);

// A stamp with the time of the file's last change of status in nanoseconds:
// every write, rename and change of mode moves it, and no one can set it
// back by hand. Two changes within one tick of the file system's clock may
// still share it.
struct FileChangeStamp {
  FileStamp stamp;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileChangeStamp&) const = default;
};

// The change stamp of the file `p` names (links followed), from one look;
// none when it cannot be looked at.
std::optional<FileChangeStamp> file_change_stamp(const std::filesystem::path& p);

// Unix seconds of the file's modification time; 0 when it cannot be read or
// lies before 1970.
std::uint64_t mtime_seconds(const std::filesystem::path& p);

// The stamp of the file an open descriptor refers to.
std::optional<FileStamp> descriptor_stamp(int fd);

bool path_exists(const std::filesystem::path& p);
// Whether nothing at all is at `p`, not even a link that leads nowhere: no
// entry of that name, or a component on the way that is not a directory.
bool nothing_at(const std::filesystem::path& p);
bool path_is_directory(const std::filesystem::path& p);
bool path_is_file(const std::filesystem::path& p);

// The canonical absolute form with links resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// The steps of a replacement for callers that report them apart: creates
// `path` exclusively with `mode`, writes and syncs `content` (a partly
// written file is removed on failure); then rename(2) over the target.
Status write_new_file_synced(const std::filesystem::path& path, const std::string& content,
                             unsigned mode);
Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// rename_path, for a target that may be a large file: its storage, which the
// file system frees as the rename drops it (about 10 ms for 24 MB), is freed
// on a thread of its own instead, so the caller does not wait for it.
Status rename_path_freeing_later(const std::filesystem::path& from, const std::filesystem::path& to);
Status remove_file(const std::filesystem::path& path);

// Puts a copy of `source` (bytes and permission bits) at `target` through a
// synced temp file beside it and a rename, so `target` is at every moment
// either the old file or the whole new one; on failure the old one stays and
// the temp file is removed.
Status copy_file_atomically(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace brelk

#endif  // BRELK_PLATFORM_FS_H_
