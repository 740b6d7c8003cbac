// The lines sent from a raw-mode prompt, oldest first, for Up and Down to
// walk. Kept in memory, and in a file when one is given, one line each and
// private to the user, so that the next start recalls them.
#ifndef BRELK_TUI_LINE_HISTORY_H_
#define BRELK_TUI_LINE_HISTORY_H_

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/append_file.h"

namespace brelk {

class LineHistory {
 public:
  // The lines kept in memory, and in the file after a start that finds it
  // twice as long.
  static constexpr std::size_t kLimit = 1000;

  // In memory only.
  LineHistory() = default;
  // The lines of `path` (none when it is missing; lines that are not UTF-8
  // are skipped); the file is created private when missing and every later
  // line is appended to it.
  static Result<LineHistory> open(const std::filesystem::path& path);

  const std::vector<std::string>& lines() const { return lines_; }

  // Adds `line` unless it is empty or repeats the last one. It stays in
  // memory even when the file refuses it; that failure comes back.
  Status add(const std::string& line);

 private:
  std::vector<std::string> lines_;
  std::optional<AppendFile> file_;
};

}  // namespace brelk

#endif  // BRELK_TUI_LINE_HISTORY_H_
