/*
 * Reads a directory's names and one entry's metadata straight from the system. Both functions
 * return an Error on failure, and a listing that breaks off midway yields no partial list.
 */
#include "platform/directory.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/fs.h"

namespace brelk {

Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno_error(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return errno_error(e);
  return names;
}

Result<EntryInfo> entry_info(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno_error(errno);
  EntryInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds always count forward, also before 1970: half a second before the epoch is -1 s
  // plus 500000000 ns, giving -500000000.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

}  // namespace brelk
