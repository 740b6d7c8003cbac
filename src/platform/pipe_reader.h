// The reading end of a child's pipe, read without blocking, for a parent
// that must neither wait on the child's output nor let the child stall on a
// full pipe.
#ifndef BRELK_PLATFORM_PIPE_READER_H_
#define BRELK_PLATFORM_PIPE_READER_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace brelk {

class PipeReader {
 public:
  // Takes over `fd` (-1: no pipe) and makes its reads non-blocking.
  explicit PipeReader(int fd);
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Whether the pipe is still open: its writers have not all closed it.
  bool open() const { return fd_ >= 0; }

  // Appends what the pipe holds now to `out`, of which only the last
  // `keep_last` bytes are kept; closes the pipe at its end or on an error.
  void read_available(std::string& out, std::size_t keep_last);

  // Waits up to `timeout` for output or the pipe's end, then reads what is
  // there as read_available does; false once the pipe is closed, without
  // waiting.
  bool wait_and_read(std::chrono::milliseconds timeout, std::string& out, std::size_t keep_last);

  // Hands the pipe to a thread that reads it to its end and drops what it
  // reads, so its writers are never refused; the thread ends when every
  // writer has closed it.
  void drain_in_background();

 private:
  int fd_;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_PIPE_READER_H_
