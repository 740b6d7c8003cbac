#include "platform/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// Descriptor numbers looked at one by one, below the limit (capped: an
// unlimited table is not walked to its end).
int numbers_to_ask() {
  return static_cast<int>(std::min<std::size_t>(open_file_limit(), std::size_t{1} << 20));
}

// The descriptors the process holds, each number asked of the kernel: no
// listing of /proc involved.
std::size_t held_descriptors() {
  std::size_t held = 0;
  for (int fd = 0, end = numbers_to_ask(); fd < end; ++fd) held += ::fcntl(fd, F_GETFD) != -1;
  return held;
}

TEST(OpenFiles, TheCountIsTheDescriptorsHeld) {
  const std::size_t before = open_file_count();
  EXPECT_EQ(before, held_descriptors());
  std::vector<int> opened;
  for (int i = 0; i < 5; ++i) {
    opened.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(opened.back(), 0) << errno;
  }
  EXPECT_EQ(open_file_count(), before + opened.size());
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(open_file_count(), before);
}

// A table with no number left cannot even be listed: counted as full, so
// that whoever asks for room (the server's accept loop) finds none.
TEST(OpenFiles, AFullTableIsCountedAsFull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Every number up to the highest one held taken, then the limit
        // lowered to what the process holds.
        int highest = -1;
        for (int fd = 0, end = numbers_to_ask(); fd < end; ++fd) {
          if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        for (;;) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            std::fprintf(stderr, "open: errno %d\n", errno);
            std::_Exit(2);
          }
          if (fd > highest) {
            ::close(fd);
            break;
          }
        }
        const std::size_t held = held_descriptors();
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
        limit.rlim_cur = static_cast<rlim_t>(held);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
          std::fprintf(stderr, "setrlimit: errno %d\n", errno);
          std::_Exit(3);
        }
        if (::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 || errno != EMFILE) {
          std::fprintf(stderr, "the table is not full: %zu held\n", held);
          std::_Exit(4);
        }
        const std::size_t counted = open_file_count();
        if (counted != held || open_file_limit() != held) {
          std::fprintf(stderr, "counted %zu, held %zu, limit %zu\n", counted, held, open_file_limit());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brelk
