// The writer's read of its transcript when it opens it: every complete line
// parsed as a record, a large file in parts on a few threads at once, with
// the same outcome as one pass from the start.
#ifndef BRELK_LOG_LOG_SCAN_H_
#define BRELK_LOG_LOG_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/rec.h"
#include "platform/append_file.h"

namespace brelk {

struct TranscriptScan {
  std::vector<Rec> records;  // of the complete lines, in file order
  // The parent of the first `meta` record among them; none without one.
  std::optional<std::string> first_meta_parent;
  std::uint64_t complete = 0;  // bytes up to and with the last line feed
  std::uint64_t lines = 0;     // the complete lines, empty ones counted
  std::string tail;            // the bytes after the last line feed
};

// Parts smaller than this are not worth a thread.
inline constexpr std::size_t kScanPartBytes = 8 << 20;

// A tool result's text of at least this many bytes is left in the file: its
// record's body is stored (Body::stored) and read back when asked for.
inline constexpr std::size_t kStoredTextBytes = 1024;

// Leaves a large result text of `rec`, the record of line number `line`, of
// `bytes` bytes at `offset` in `file`, in the file: its body becomes stored.
// Gives the stored line, or null when the text stays in memory.
StoredLine* leave_large_text_in_file(Rec& rec, const std::shared_ptr<const AppendFile>& file,
                                     std::uint64_t offset, std::uint64_t bytes, std::uint64_t line);

// Reads the transcript open in `file` and parses each complete non-empty
// line, in parts of at least `part_bytes` on up to four threads.
// The first line that does not parse fails the scan with "corrupt session
// log {path} at complete line {n}: {error}" and what to do about it
// (not_a_record_advice), lines counted from 1 with the empty ones; a read
// failure fails it with the system's error.
Result<TranscriptScan> scan_transcript(const std::shared_ptr<const AppendFile>& file,
                                       std::size_t part_bytes = kScanPartBytes);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_SCAN_H_
