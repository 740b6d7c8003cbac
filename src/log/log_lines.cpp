/*
 * Cuts transcript bytes into line views and classifies them for the readers. Splitting comes
 * first; the UTF-8 check then sets valid_utf8, which the blank test relies on. No text is copied,
 * so the byte buffer must outlive the lines.
 */
#include "log/log_lines.h"

#include <string>

#include <fmt/format.h>

#include "base/unicode.h"

namespace brelk {

namespace {

constexpr std::string_view kNotUtf8 = "файл не в кодировке UTF-8";

}  // namespace

std::vector<LogLine> split_log_lines(std::string_view bytes) {
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back({bytes.substr(start), false});
      break;
    }
    auto text = bytes.substr(start, end - start);
    // One carriage return is dropped, and only before a line feed: "a\r\n" gives "a", while an
    // unterminated "a\r" keeps its last byte.
    if (text.ends_with('\r')) text.remove_suffix(1);
    lines.push_back({text, true});
    start = end + 1;
  }
  return lines;
}

std::optional<Error> check_log_line_utf8(LogLine& line) {
  line.valid_utf8 = is_valid_utf8(line.text);
  if (line.terminated && !line.valid_utf8) return Error(std::string(kNotUtf8));
  return std::nullopt;
}

std::string not_a_record_advice(const std::filesystem::path& path, std::uint64_t line) {
  return fmt::format(
      "строка {} файла {} — не запись транскрипта (дописана вручную?): исправьте её или удалите из "
      "файла, и сессия снова откроется",
      line, path.string());
}

bool is_blank(const LogLine& line) { return line.valid_utf8 && trim(line.text).empty(); }

std::optional<Error> check_log_lines_utf8(std::vector<LogLine>& lines) {
  for (auto& line : lines) {
    // Stops at the first failure, so the lines after it keep the default valid_utf8 of true.
    if (auto bad = check_log_line_utf8(line)) return bad;
  }
  return std::nullopt;
}

}  // namespace brelk
