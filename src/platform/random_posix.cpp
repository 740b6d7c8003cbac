/*
 * Fills buffers with kernel randomness and builds version-4 UUIDs from 16 such bytes.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/random.h>

#include "platform/fs.h"

namespace brelk {

Status fill_random(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    // A call may give fewer bytes than asked: if 10 of 16 arrive, p moves on by 10 and the next
    // round asks for 6.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Uuid new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes;
  if (auto st = fill_random(bytes.data(), bytes.size()); !st) {
    const std::string why = st.error().message();
    std::fprintf(stderr, "random source failed: %s\n", why.c_str());  // quiet: dying words
    std::abort();
  }
  return Uuid::v4_from_random(bytes);
}

}  // namespace brelk
