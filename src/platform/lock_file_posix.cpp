#include "platform/lock_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

Result<LockFile> LockFile::open(const std::filesystem::path& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return path_error(FileAction::kOpen, path, errno);
  LockFile lock(fd);
  // A private lock file an older run left readable is narrowed.
  if ((mode & 077) == 0) (void)keep_open_file_private(fd);
  return lock;
}

Result<LockFile> LockFile::open_directory(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return path_error(FileAction::kOpen, dir, errno);
  return LockFile(fd);
}

Result<LockFile> lock_file_beside(const std::filesystem::path& file, unsigned mode) {
  auto path = file;
  path += ".lock";
  auto lock = LockFile::open(path, mode);
  if (!lock) return lock.take_error();
  if (auto locked = lock->lock_exclusive(); !locked)
    return locked.take_error().with_context(path.string());
  return lock;
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status LockFile::try_lock_exclusive() {
  // flock, not fcntl record locks: those belong to the process, so a second
  // open in the same process would succeed and any close would drop them.
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_error(errno);
  return {};
}

Status LockFile::lock_exclusive() {
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_error(errno);
  return {};
}

}  // namespace brelk
