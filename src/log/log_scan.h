// The writer's read of its transcript when it opens it: every complete line
// parsed as a record, a large file in parts on a few threads at once, with
// the same outcome as one pass from the start.
#ifndef BRELK_LOG_LOG_SCAN_H_
#define BRELK_LOG_LOG_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/rec.h"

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

// Reads the transcript at `path` (a regular file) and parses each complete
// non-empty line, in parts of at least `part_bytes` on up to four threads.
// The first line that does not parse fails the scan with "corrupt session
// log {path} at complete line {n}: {error}" and what to do about it
// (not_a_record_advice), lines counted from 1 with the empty ones; a read
// failure fails it with the system's error.
Result<TranscriptScan> scan_transcript(const std::filesystem::path& path,
                                       std::size_t part_bytes = kScanPartBytes);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_SCAN_H_
