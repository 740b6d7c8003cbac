// An exclusive, non-blocking lock carried by a lock file. The lock belongs to
// the open file (flock), not to the process: a second LockFile on the same path
// fails to lock even inside the same process, the lock goes away when the
// LockFile is destroyed or its process dies, and it is never inherited by
// spawned children (the descriptor is close-on-exec).
#ifndef BRELK_PLATFORM_LOCK_FILE_H_
#define BRELK_PLATFORM_LOCK_FILE_H_

#include <filesystem>

#include "base/error.h"

namespace brelk {

class LockFile {
 public:
  // Opens `path` for reading and writing, creating it (empty) when missing and
  // never truncating it; a symbolic link there is refused, never followed.
  // The file is not locked yet. With a private `mode` (no group or other
  // bits) an existing file loses its group and other bits as well.
  static Result<LockFile> open(const std::filesystem::path& path, unsigned mode = 0666);
  // Opens the directory `dir` itself to carry the lock: unlike a lock file it
  // cannot be deleted and made again beside a holder while it holds entries,
  // so no second holder slips in after a cleanup. A link there is followed:
  // the lock is on the directory it names.
  static Result<LockFile> open_directory(const std::filesystem::path& dir);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Takes the exclusive lock over the whole file or fails at once with the
  // system's description (EWOULDBLOCK when another open file holds it).
  Status try_lock_exclusive();
  // Takes the exclusive lock, waiting while another open file holds it.
  Status lock_exclusive();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens "<file>.lock" beside `file` (created with `mode` when missing) and
// waits for its exclusive lock: writers of `file` that read, change and
// replace it take this first, so of two edits neither is lost.
Result<LockFile> lock_file_beside(const std::filesystem::path& file, unsigned mode = 0666);

}  // namespace brelk

#endif  // BRELK_PLATFORM_LOCK_FILE_H_
