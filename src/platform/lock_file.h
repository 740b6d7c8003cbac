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
  // never truncating it. The file is not locked yet.
  static Result<LockFile> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Takes the exclusive lock over the whole file or fails at once with the
  // system's description (EWOULDBLOCK when another open file holds it).
  Status try_lock_exclusive();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_LOCK_FILE_H_
