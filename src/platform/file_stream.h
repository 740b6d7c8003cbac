// Streaming file access for data too large to hold in memory: a file written
// piece by piece and a file read chunk by chunk. Every descriptor is
// close-on-exec. An AppendFile has one owner; not thread-safe.
#ifndef BRELK_PLATFORM_FILE_STREAM_H_
#define BRELK_PLATFORM_FILE_STREAM_H_

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brelk {

class AppendFile {
 public:
  // Creates `path`, failing when it exists already.
  static Result<AppendFile> create_exclusive(const std::filesystem::path& path);
  // Opens an existing file to add to its end.
  static Result<AppendFile> open_existing(const std::filesystem::path& path);

  AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();  // closes without syncing; the file stays

  Status append(std::string_view data);
  Status sync();
  Status close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Calls `on_chunk` with consecutive pieces of the file, in order.
Status read_file_chunks(const std::filesystem::path& path,
                        const std::function<void(std::string_view)>& on_chunk);

}  // namespace brelk

#endif  // BRELK_PLATFORM_FILE_STREAM_H_
