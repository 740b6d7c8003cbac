// Sequential reads of a file in caller-sized chunks, for readers that may
// stop before the end. The descriptor is close-on-exec; one thread at a time.
#ifndef BRELK_PLATFORM_FILE_READER_H_
#define BRELK_PLATFORM_FILE_READER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/error.h"
#include "platform/fs.h"

namespace brelk {

class FileReader {
 public:
  // A regular file only: no link followed, no FIFO waited on.
  static Result<FileReader> open(const std::filesystem::path& path);
  // Takes over a descriptor that platform code has opened.
  static FileReader adopt(int fd) { return FileReader(fd); }

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `size` bytes into `buf`; 0 at the end of the file.
  Result<std::size_t> read(char* buf, std::size_t size);

  // Back to the first byte, for a second pass over the same file.
  Status rewind();

  // Reads up to `size` bytes from `offset` on without moving the position
  // read() goes on from; 0 at or past the end. Safe from several threads.
  Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t size) const;

  // The stamp of the file as it is now; none when it cannot be looked at.
  std::optional<FileStamp> stamp() const { return descriptor_stamp(fd_); }

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_FILE_READER_H_
