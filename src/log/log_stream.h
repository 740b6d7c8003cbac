// A transcript with its prefix expanded, handed over one record at a time, for
// readers of logs far larger than they want to hold. Gives the records, the
// notices and the failures that read_log_lines followed by read_session_log
// give, in the same order, while holding no more than a line at a time.
#ifndef BRELK_LOG_LOG_STREAM_H_
#define BRELK_LOG_LOG_STREAM_H_

#include <filesystem>
#include <functional>
#include <ostream>

#include "base/error.h"
#include "log/rec.h"

namespace brelk {

using RecSink = std::function<void(const Rec&)>;

// Each file is read twice: once to check it and find its prefix, once to hand
// its records over. Bytes appended after the first pass are left out, so a
// writer appending meanwhile changes nothing. A failure of the first pass
// (not UTF-8, unreadable) comes before any record; a missing file gives none.
Status stream_session_log(const std::filesystem::path& path, const std::filesystem::path& sessions_dir,
                          const RecSink& sink, std::ostream& notices);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_STREAM_H_
