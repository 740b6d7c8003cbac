// Readers of session transcripts. They take no lock and cope with a writer
// appending at the same moment: a last line that does not parse is passed
// over silently. Notices about skipped lines and prefixes go to the caller's
// `notices`, one line each beginning with "[log] ". Nothing is cached; each call reads
// the files again. Safe on any thread.
#ifndef BRELK_LOG_LOG_READ_H_
#define BRELK_LOG_LOG_READ_H_

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "log/rec.h"

namespace brelk {

// A log read at this depth or deeper does not expand its prefix.
inline constexpr unsigned kMaxPrefixDepth = 8;

// The ids of the logs in `sessions_dir` (stems of "*.jsonl" names), in
// ascending byte order; empty when the directory cannot be listed.
std::vector<std::string> list_session_ids(const std::filesystem::path& sessions_dir);

// Every record of the log in file order. A missing file gives no records. A
// non-blank line that does not parse is passed over, with a notice unless it
// is the last non-blank line. A complete line that is not UTF-8 fails the
// whole read; an unterminated last one is passed over like any torn line.
Result<std::vector<Rec>> read_log_lines(const std::filesystem::path& path, std::ostream& notices);

// The records among the first `max_lines` physical lines of the log; lines
// that do not parse are passed over silently. Reads no further than needed.
Result<std::vector<Rec>> parse_log_records(const std::filesystem::path& path, std::size_t max_lines);

// `records` with the prefix that their `replay` record (the second record)
// names expanded from the same sessions directory; a prefix that is too deep,
// missing or unreadable is left out with notices. Never fails.
std::vector<Rec> read_session_log(std::vector<Rec> records, const std::filesystem::path& sessions_dir,
                                  unsigned depth, std::ostream& notices);

// The `assistant` records among `records`: the session's turns.
std::uint64_t count_turns(const std::vector<Rec>& records);

// A copy of the records of an open log with its prefix expanded, from the
// writer's memory (SessionLog::records).
Result<std::vector<Rec>> load_session_records(const SessionLog& log, std::ostream& notices);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_READ_H_
