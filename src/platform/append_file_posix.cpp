/*
 * Keeps a log file behind one descriptor that the object owns: the two factories obtain it, a move
 * hands it over and the destructor closes it. Reads pass their own offset to pread and so neither
 * use nor move the file position, while O_APPEND sends writes to the end. Reads, writes, cuts and
 * syncs interrupted by a signal are repeated.
 */
#include "platform/append_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, kPrivateFileMode);
  if (!fd) return fd.take_error();
  // The object owns the descriptor from here on. Failing to narrow the permissions is ignored, and
  // the log still opens.
  AppendFile file(*fd, path);
  // A log an older run left readable to others is narrowed when next opened.
  (void)keep_open_file_private(file.fd_);
  return file;
}

Result<AppendFile> AppendFile::create_new(const std::filesystem::path& path) {
  // O_EXCL makes the existence check and the creation one step, so two writers cannot both get the
  // file.
  auto fd = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, kPrivateFileMode);
  if (!fd) return fd.take_error();
  return AppendFile(*fd, path);
}

// The -1 left behind tells the other object's destructor that there is nothing to close.
AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> AppendFile::read_at(std::uint64_t offset, char* buf, std::size_t size) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<std::string> AppendFile::read_all() const {
  std::string out;
  struct stat st;
  // The size is just a hint for the allocation. The loop below runs until a read returns 0, so it
  // also takes in bytes appended meanwhile.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read_at(offset, buf, sizeof buf);
    if (!n) return n.take_error();
    if (*n == 0) break;
    out.append(buf, *n);
    offset += *n;
  }
  return out;
}

std::optional<FileStamp> AppendFile::stamp() const { return descriptor_stamp(fd_); }

Result<std::uint64_t> AppendFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return errno_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Status AppendFile::truncate(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return path_error(FileAction::kWrite, path_, errno);
  return {};
}

// After a failure part of `bytes` may already be in the file. Empty input succeeds without a
// write.
Status AppendFile::append(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return path_error(FileAction::kWrite, path_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::uint64_t>> AppendFile::size_if_still_at_path() const {
  struct stat open_file;
  if (::fstat(fd_, &open_file) != 0) return errno_error(errno);
  // No link left means the file was deleted, whatever the path names now.
  if (open_file.st_nlink == 0) return std::optional<std::uint64_t>();
  struct stat named;
  // lstat looks at a symbolic link itself, so a link counts as a replacement even when it leads
  // back to this file.
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::uint64_t>();
    return path_error(FileAction::kRead, path_, errno);
  }
  // Inode numbers are unique within one device, so both fields must match.
  if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino)
    return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(open_file.st_size));
}

Status AppendFile::sync_data() {
  int rc;
  do {
    rc = ::fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return path_error(FileAction::kWrite, path_, errno);
  return {};
}

}  // namespace brelk
