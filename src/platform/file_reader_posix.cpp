/*
 * Implements a movable owner of one read descriptor, with -1 meaning it owns none. Sequential
 * reads share the kernel's file position, which rewind resets, while read_at carries its own
 * offset and leaves that position alone. Both kinds of read retry when a signal interrupts them
 * and may return fewer bytes than asked.
 */
#include "platform/file_reader.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return fd.take_error();
  return FileReader(*fd);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileReader::read(char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Result<std::size_t> FileReader::read_at(std::uint64_t offset, char* buf, std::size_t size) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errno_error(errno);
  }
}

Status FileReader::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return errno_error(errno);
  return {};
}

}  // namespace brelk
