/*
 * Writes a file piece by piece through an owned descriptor and reads one back in chunks of up to
 * 64 KiB. The usual order for a writer is open, any number of appends, sync when the data must
 * survive a crash, then close, which alone reports a closing error. After a close or a move the
 * descriptor is -1, and append and sync then fail with EBADF.
 */
#include "platform/file_stream.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

Result<AppendFile> AppendFile::create_exclusive(const std::filesystem::path& path) {
  // 0666 is narrowed by the umask: with 022 the new file gets 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error(errno);
  return AppendFile(fd);
}

Result<AppendFile> AppendFile::open_existing(const std::filesystem::path& path) {
  // O_APPEND puts each write at the file's current end, even if another writer has extended it
  // since.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  return AppendFile(fd);
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status AppendFile::append(std::string_view data) {
  if (fd_ < 0) return errno_error(EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Drops what was written and goes on with the rest. A failure midway leaves the earlier bytes
    // in the file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status AppendFile::sync() {
  if (fd_ < 0) return errno_error(EBADF);
  if (::fsync(fd_) != 0) return errno_error(errno);
  return {};
}

Status AppendFile::close() {
  if (fd_ < 0) return {};
  // The field becomes -1 before the result is known, so even after a failed close neither a second
  // call nor the destructor closes that number again.
  if (::close(std::exchange(fd_, -1)) != 0) return errno_error(errno);
  return {};
}

Status read_file_chunks(const std::filesystem::path& path,
                        const std::function<void(std::string_view)>& on_chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  static constexpr std::size_t kChunk = 1 << 16;
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errno_error(e);
    }
    if (n == 0) break;
    // The view points into the reused buffer, so a callback that keeps the data must copy it.
    on_chunk(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

}  // namespace brelk
