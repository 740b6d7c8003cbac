/*
 * Loads a history file into memory and appends later lines to it. Opening filters the file's
 * lines, keeps the newest and hands the open file over; adding updates memory first, then the
 * file. The file may outgrow the memory limit until a later opening cuts it.
 */
#include "tui/line_history.h"

#include "base/unicode.h"
#include "platform/fs.h"

namespace brelk {

namespace {

std::vector<std::string> history_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!line.empty() && is_valid_utf8(line)) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).push_back('\n');
  return text;
}

}  // namespace

Result<LineHistory> LineHistory::open(const std::filesystem::path& path) {
  auto file = AppendFile::open(path);
  if (!file) return file.take_error();
  auto text = file->read_all();
  if (!text) return text.take_error();
  LineHistory history;
  history.lines_ = history_lines(*text);
  if (history.lines_.size() > kLimit) {
    // Measured before the erase shortens the list: 1500 lines are cut in memory alone, 2001 also
    // cause a rewrite.
    const bool long_file = history.lines_.size() > 2 * kLimit;
    history.lines_.erase(history.lines_.begin(),
                         history.lines_.end() - static_cast<std::ptrdiff_t>(kLimit));
    if (long_file) {
      // Cut down to what is kept, so the file does not grow without end.
      if (auto s = replace_secret_file_atomically(path, unique_temp_path(path), joined(history.lines_));
          !s) {
        return s.take_error();
      }
      // The path now names the replacement, so the earlier handle must not be used for appending.
      file = AppendFile::open(path);
      if (!file) return file.take_error();
    }
  }
  history.file_ = std::move(*file);
  return history;
}

Status LineHistory::add(const std::string& line) {
  // Just adjacent repeats are dropped; an older equal line stays.
  if (line.empty() || (!lines_.empty() && lines_.back() == line)) return {};
  lines_.push_back(line);
  if (lines_.size() > kLimit) lines_.erase(lines_.begin());
  if (!file_) return {};
  return file_->append(line + "\n");
}

}  // namespace brelk
