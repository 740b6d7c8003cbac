#include "platform/directory.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>

#include "platform/fs.h"

namespace brelk {

Result<std::vector<std::string>> list_directory(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno_error(errno);
  std::vector<std::string> names;
  for (;;) {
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

}  // namespace brelk
