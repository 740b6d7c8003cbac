// One output stream of a child process, held with bounded memory.
//
// Memory keeps the stream's first three quarters of `limit` bytes and a ring
// of its last quarter, so up to `limit` bytes the stream is kept whole and it
// never holds more than `limit` bytes however much the child writes. Once it
// passes `limit`, the whole stream (from its first byte) goes to an overflow
// file when one was named. Owned by one reader; not thread-safe.
#ifndef BRELK_EXEC_OUTPUT_CAPTURE_H_
#define BRELK_EXEC_OUTPUT_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/append_file.h"

namespace brelk {

class OutputCapture {
 public:
  // `overflow_path`: a file that does not exist yet; it (and its directory)
  // is created only when the stream passes `limit`. Without it an over-long
  // middle is lost.
  // `limit` is at least 4.
  OutputCapture(std::size_t limit, std::optional<std::filesystem::path> overflow_path);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture();  // removes an overflow file nobody took

  void append(std::string_view chunk);

  std::uint64_t total() const { return total_; }
  // Characters of the whole stream, counted as for valid UTF-8 text: every
  // byte but a continuation byte (10xxxxxx) starts one. Byte by byte, so a
  // sequence split across chunks counts once.
  std::uint64_t chars() const { return chars_; }
  bool overflowed() const { return overflowed_; }

  // The whole stream; only meaningful while not overflowed.
  std::string whole() const { return std::string(head()) + tail(); }
  // The kept start and end; together the whole stream while not overflowed.
  std::string_view head() const { return {head_.data(), head_.size()}; }
  std::string tail() const;
  // Bytes of the stream held in neither head nor tail.
  std::uint64_t gap() const { return total_ - head_.size() - tail_fill_; }

  // Most bytes of memory this capture held at once.
  std::size_t peak_held() const { return peak_held_; }

  // The overflow file when it holds the whole stream; the caller then owns it.
  std::optional<std::filesystem::path> take_overflow_file();

  // Drops what was read and the overflow file.
  void discard();

 private:
  void start_overflow();
  void push_tail(std::string_view data);
  void write_overflow(std::string_view data);

  std::size_t limit_;
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::optional<std::filesystem::path> overflow_path_;
  std::optional<AppendFile> overflow_file_;
  bool overflow_complete_ = false;
  bool overflowed_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t chars_ = 0;
  // Vectors, not strings: their reserve is exact, so capacity stays bounded.
  std::vector<char> head_;
  std::vector<char> tail_ring_;
  std::size_t tail_pos_ = 0;   // next write position in the ring
  std::size_t tail_fill_ = 0;  // bytes of the ring in use
  std::size_t peak_held_ = 0;
};

}  // namespace brelk

#endif  // BRELK_EXEC_OUTPUT_CAPTURE_H_
