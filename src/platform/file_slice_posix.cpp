/*
 * Reads parts of a file by explicit offset, opening it afresh for each call and closing it on
 * every way out through a small owner class. Slices and block walks both go through pread_full,
 * which hides short reads and interruptions, so a count below the one asked for means the end was
 * reached at that moment.
 */
#include "platform/file_slice.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

namespace {

class ReadFd {
 public:
  explicit ReadFd(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// pread until `size` bytes or the end; the count read.
Result<std::size_t> pread_full(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // Zero bytes is the end of the file, not an error; what was read so far is returned.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

Result<FileStat> stat_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno_error(errno);
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.is_regular = S_ISREG(st.st_mode);
  return out;
}

Result<std::string> read_file_slice(const std::filesystem::path& path, std::uint64_t offset,
                                    std::size_t max) {
  ReadFd fd(path);
  if (fd.get() < 0) return errno_error(errno);
  // The full `max` is allocated before reading, so callers should pass a real bound and not a huge
  // "everything" value.
  std::string out(max, '\0');
  auto n = pread_full(fd.get(), out.data(), max, offset);
  if (!n) return n.take_error();
  out.resize(*n);
  return out;
}

Status read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                        const std::function<bool(std::string_view)>& block) {
  ReadFd fd(path);
  if (fd.get() < 0) return errno_error(errno);
  // One buffer serves all blocks, so the view given to `block` holds only until it returns.
  std::vector<char> buf(block_size);
  std::uint64_t offset = 0;
  for (;;) {
    // With blocks of 4, a 10-byte file comes as 4, 4 and 2 bytes. If the file has grown meanwhile,
    // the walk goes on after the short piece from where it ended.
    auto n = pread_full(fd.get(), buf.data(), block_size, offset);
    if (!n) return n.take_error();
    if (*n == 0) return {};
    // Stopping early is the callback's choice and counts as success.
    if (!block(std::string_view(buf.data(), *n))) return {};
    offset += *n;
  }
}

}  // namespace brelk
