// The physical lines of a transcript read whole into memory, as every reader
// of whole transcripts cuts them.
#ifndef BRELK_LOG_LOG_LINES_H_
#define BRELK_LOG_LOG_LINES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelk {

struct LogLine {
  std::string_view text;  // without its line feed and a carriage return before it
  bool terminated = false;
  bool valid_utf8 = true;
};

// Cuts `bytes` at line feeds; a final line without a line feed is kept,
// nothing after a final line feed is.
std::vector<LogLine> split_log_lines(std::string_view bytes);

// Marks `line` when it is not UTF-8; a complete line that is not fails.
std::optional<Error> check_log_line_utf8(LogLine& line);

// Marks the lines that are not UTF-8. A complete one is a read failure; an
// unterminated last one is what a writer may be in the middle of, and is
// left for the caller to pass over as unparsable.
std::optional<Error> check_log_lines_utf8(std::vector<LogLine>& lines);

// What the errors about a complete line that is not a record (a line added
// by hand) tell the user to do: that line of that file, fixed or removed.
std::string not_a_record_advice(const std::filesystem::path& path, std::uint64_t line);

// A line a reader passes over: UTF-8 and only white space.
bool is_blank(const LogLine& line);

}  // namespace brelk

#endif  // BRELK_LOG_LOG_LINES_H_
