/*
 * Reads a pipe through a non-blocking descriptor that the object owns, with a negative fd_ as the
 * mark of a closed or handed-over pipe. wait_and_read polls and leaves the reading to
 * read_available, while drain_in_background gives the descriptor to a detached thread.
 */
#include "platform/pipe_reader.h"

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace brelk {

PipeReader::PipeReader(int fd) : fd_(fd) {
  if (fd_ >= 0) (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

PipeReader::~PipeReader() {
  if (fd_ >= 0) ::close(fd_);
}

void PipeReader::read_available(std::string& out, std::size_t keep_last) {
  char buffer[4096];
  while (fd_ >= 0) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      // Trimmed after each chunk, so a long output does not pile up: with keep_last 8, 13 bytes
      // lose their first 5.
      if (out.size() > keep_last) out.erase(0, out.size() - keep_last);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd_);
        fd_ = -1;
      }
      return;
    }
  }
}

bool PipeReader::wait_and_read(std::chrono::milliseconds timeout, std::string& out,
                               std::size_t keep_last) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout or an interrupted poll reads nothing and still returns true, so true does not mean
  // that output came.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) read_available(out, keep_last);
  return fd_ >= 0;
}

void PipeReader::drain_in_background() {
  if (fd_ < 0) return;
  // Given up before the thread starts, so the destructor cannot close a descriptor still being
  // read.
  const int fd = std::exchange(fd_, -1);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  try {
    std::thread([fd] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      ::close(fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // the writer may then meet a closed pipe; nothing better is left
  }
}

}  // namespace brelk
