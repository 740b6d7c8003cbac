/*
 * Splits each chunk between a head buffer that fills once and a ring of the latest bytes, and
 * copies the stream to a file once it outgrows the limit. append notices the crossing before it
 * stores the chunk, so start_overflow can still rebuild the earlier bytes from memory.
 * overflow_complete_ says whether the file holds everything so far; a failed write clears it,
 * removes the file and leaves capture running in memory alone. discard, which the destructor also
 * runs, deletes the file unless take_overflow_file has handed it over.
 */
#include "exec/output_capture.h"

#include <algorithm>
#include <utility>

#include "platform/fs.h"

namespace brelk {

// Integer division leaves the remainder to the head: a limit of 403 gives 303 and 100. The floor
// of 4 gives 3 and 1.
OutputCapture::OutputCapture(std::size_t limit, std::optional<std::filesystem::path> overflow_path)
    : limit_(std::max<std::size_t>(limit, 4)),
      head_cap_(limit_ - limit_ / 4),
      tail_cap_(limit_ / 4),
      overflow_path_(std::move(overflow_path)) {}

OutputCapture::~OutputCapture() { discard(); }

void OutputCapture::append(std::string_view chunk) {
  if (chunk.empty()) return;
  // Must run before this chunk is written or stored, because start_overflow replays only what came
  // earlier. Exactly limit_ bytes do not overflow.
  if (!overflowed_ && total_ + chunk.size() > limit_) start_overflow();
  write_overflow(chunk);
  total_ += chunk.size();
  for (char c : chunk) chars_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;

  if (head_.size() < head_cap_) {
    std::string_view part = chunk.substr(0, head_cap_ - head_.size());
    std::size_t needed = head_.size() + part.size();
    // Grow by doubling but never past the head's share, so capacity is bounded.
    if (needed > head_.capacity()) {
      head_.reserve(std::min(head_cap_, std::max(needed, head_.capacity() * 2)));
    }
    head_.insert(head_.end(), part.begin(), part.end());
    chunk.remove_prefix(part.size());
  }
  if (!chunk.empty()) push_tail(chunk);
  peak_held_ = std::max(peak_held_, head_.capacity() + tail_ring_.capacity());
}

void OutputCapture::start_overflow() {
  overflowed_ = true;
  if (!overflow_path_) return;
  Status dir = make_private_directories(overflow_path_->parent_path());
  auto file = dir ? AppendFile::create_new(*overflow_path_) : Result<AppendFile>(dir.take_error());
  if (!file) {
    overflow_path_.reset();
    return;
  }
  overflow_file_.emplace(std::move(*file));
  // Set before the replay, since write_overflow ignores data while this is false. If writing the
  // head fails, the flag is cleared again and the tail call does nothing.
  overflow_complete_ = true;
  // Until now nothing was dropped: head and ring hold the stream so far.
  write_overflow(head());
  write_overflow(tail());
}

void OutputCapture::push_tail(std::string_view data) {
  if (tail_cap_ == 0) return;
  if (tail_ring_.empty()) {
    tail_ring_.reserve(tail_cap_);
    tail_ring_.resize(tail_cap_);
  }
  if (data.size() >= tail_cap_) {
    data = data.substr(data.size() - tail_cap_);
    std::copy(data.begin(), data.end(), tail_ring_.begin());
    tail_pos_ = 0;
    tail_fill_ = tail_cap_;
    return;
  }
  // Wraps at the ring's end: with a size of 100 and tail_pos_ at 70, 50 bytes go 30 to the end and
  // 20 to the front, leaving tail_pos_ at 20.
  std::size_t first = std::min(data.size(), tail_cap_ - tail_pos_);
  std::copy_n(data.begin(), first, tail_ring_.begin() + static_cast<std::ptrdiff_t>(tail_pos_));
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(first), data.end(), tail_ring_.begin());
  tail_pos_ = (tail_pos_ + data.size()) % tail_cap_;
  tail_fill_ = std::min(tail_cap_, tail_fill_ + data.size());
}

std::string OutputCapture::tail() const {
  std::string_view ring(tail_ring_.data(), tail_ring_.size());
  // Until the ring is full its bytes start at index 0; once full, the oldest byte sits at
  // tail_pos_.
  if (tail_fill_ < tail_cap_) return std::string(ring.substr(0, tail_fill_));
  std::string out(ring.substr(tail_pos_));
  out.append(ring.substr(0, tail_pos_));
  return out;
}

void OutputCapture::write_overflow(std::string_view data) {
  if (!overflow_complete_ || data.empty()) return;
  if (!overflow_file_->append(data)) {
    // A file missing part of the stream is worth nothing to its reader.
    overflow_complete_ = false;
    overflow_file_.reset();
    (void)remove_file(*overflow_path_);
    overflow_path_.reset();
  }
}

std::optional<std::filesystem::path> OutputCapture::take_overflow_file() {
  if (!overflow_complete_) return std::nullopt;
  overflow_file_.reset();
  overflow_complete_ = false;
  // Emptying the path and the file object leaves discard nothing to remove, so the caller's file
  // outlives this capture.
  return std::exchange(overflow_path_, std::nullopt);
}

void OutputCapture::discard() {
  if (overflow_file_) {
    overflow_file_.reset();
    (void)remove_file(*overflow_path_);
  }
  overflow_path_.reset();
  overflow_complete_ = false;
  head_.clear();
  head_.shrink_to_fit();
  tail_ring_.clear();
  tail_ring_.shrink_to_fit();
  tail_fill_ = tail_pos_ = 0;
}

}  // namespace brelk
