// Within the platform layer only: a descriptor closed once and marked closed.
#ifndef BRELK_PLATFORM_DESCRIPTOR_POSIX_H_
#define BRELK_PLATFORM_DESCRIPTOR_POSIX_H_

#include <unistd.h>

namespace brelk {

inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace brelk

#endif  // BRELK_PLATFORM_DESCRIPTOR_POSIX_H_
