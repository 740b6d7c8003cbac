/*
 * Reads and raises the descriptor limit, and counts open descriptors from raw directory records of
 * /proc/self/fd. The count falls back on the limit when the listing cannot be opened.
 */
#include "platform/open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

namespace brelk {

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::size_t open_file_limit() {
  rlimit limit{};
  // A failed query is also reported as unlimited.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_file_count() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return open_file_limit();
  std::size_t entries = 0;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    // Zero marks the end of the listing; an error ends it too, keeping the entries counted so far.
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Skips "." and ".."; descriptor entries are named by their numbers. Records vary in length,
      // so d_reclen leads to the next.
      if (entry->d_name[0] != '.') ++entries;
      at += entry->d_reclen;
    }
  }
  ::close(dir);
  // The listing's own descriptor is not one the process holds.
  return entries > 0 ? entries - 1 : 0;
}

}  // namespace brelk
