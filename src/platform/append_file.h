// A file opened for reading and appending, for append-only logs. Writes always
// land at the end (O_APPEND), whatever was read before; `sync_data` puts what
// was written on stable storage. The descriptor is close-on-exec. Not
// synchronised: callers serialise writes themselves.
#ifndef BRELK_PLATFORM_APPEND_FILE_H_
#define BRELK_PLATFORM_APPEND_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace brelk {

class AppendFile {
 public:
  // Opens `path`, creating it when missing; other openers are not kept out.
  // The file is private to the user (kPrivateFileMode); one found with
  // wider bits is narrowed.
  // Only a regular file is opened: a link there is neither followed nor
  // created through, a FIFO or directory is refused (open_regular_file).
  static Result<AppendFile> open(const std::filesystem::path& path);
  // Creates `path` private to the user, failing when it exists already
  // (temp files of one writer).
  static Result<AppendFile> create_new(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // The whole content, read from offset 0.
  Result<std::string> read_all() const;
  // Reads up to `size` bytes from `offset` on; 0 at or past the end. Safe
  // beside appends and from several threads.
  Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t size) const;
  const std::filesystem::path& path() const { return path_; }
  // The current length of the file.
  Result<std::uint64_t> size() const;
  // The stamp of the open file (its size and modification time among it);
  // none when it cannot be looked at.
  std::optional<FileStamp> stamp() const;
  // Cuts the file to `length` bytes.
  Status truncate(std::uint64_t length);
  // Writes all of `bytes` at the end of the file, retrying short writes. Its
  // failures, and those of truncate and sync_data, name the file.
  Status append(std::string_view bytes);
  // The current length of the file while the path it was opened by still
  // names this very file; nullopt once it was deleted, or renamed over by
  // another file (an editor's save) or a link. A failure to look is an error.
  Result<std::optional<std::uint64_t>> size_if_still_at_path() const;
  // fdatasync: the data and the size needed to read it back survive a crash.
  Status sync_data();

 private:
  AppendFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;  // named in the errors of writes
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_APPEND_FILE_H_
