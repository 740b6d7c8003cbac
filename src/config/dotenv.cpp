#include "config/dotenv.h"

#include <vector>

#include <fmt/format.h>

#include "base/quoted_value.h"
#include "base/unicode.h"
#include "platform/fs.h"
#include "platform/lock_file.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

// Lines without their endings; "\r\n" ends a line like "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

struct Assignment {
  std::string_view name;
  std::string_view value;  // untrimmed
};

std::optional<Assignment> parse_assignment(std::string_view line) {
  std::string_view t = trim(line);
  if (t.starts_with("export ")) t.remove_prefix(7);
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Assignment{trim(t.substr(0, eq)), t.substr(eq + 1)};
}

std::string_view strip_all(std::string_view v, char quote) {
  while (!v.empty() && v.front() == quote) v.remove_prefix(1);
  while (!v.empty() && v.back() == quote) v.remove_suffix(1);
  return v;
}

// The temporary name starts "<stem>.env.tmp"; the writer adds "<pid>." and
// a random part.
std::string dotenv_temp_stem(const fs::path& path) {
  return fmt::format("{}.env.tmp", path.stem().string());
}

}  // namespace

std::optional<std::string> read_dotenv(std::string_view name, const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    auto a = parse_assignment(t);
    if (!a || a->name != name) continue;
    std::string_view value = strip_all(strip_all(trim(a->value), '"'), '\'');
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Result<fs::path> set_dotenv_key(const fs::path& path, std::string_view name, std::string_view value) {
  std::string_view v = trim(value);
  if (v.find_first_of("\r\n") != std::string_view::npos) {
    return Error("ключ: перевод строки в значении недопустим");
  }
  // A name that cannot be read back would write a line nobody finds, or, with
  // a line break, lines of its own choosing.
  if (trim(name).empty() || name.find_first_of("=\r\n") != std::string_view::npos) {
    return Error(
        fmt::format("ключ: недопустимое имя переменной {}", quoted_value(name, Quote::kGuillemets)));
  }

  // Read, change and replace under the lock beside the file, so parallel
  // writers (threads or processes) each keep the others' names.
  if (path.has_parent_path()) {
    if (auto s = make_directories(path.parent_path(), 0700); !s) return s.take_error();
  }
  auto lock = lock_file_beside(path, 0600);
  if (!lock) return lock.take_error();
  const std::string temp_stem = dotenv_temp_stem(path);
  remove_stale_temps(path.parent_path(), temp_stem);

  std::string old_text;
  if (auto text = read_text_file(path)) {
    old_text = std::move(*text);
  } else if (!text.error().is_not_found()) {
    return text.error().with_context(path.string());
  }

  std::string new_line = fmt::format("{}={}", name, v);
  std::vector<std::string_view> lines;
  bool matched = false;
  for (std::string_view line : split_lines(old_text)) {
    auto a = parse_assignment(line);
    if (!a || a->name != name) {
      lines.push_back(line);
      continue;
    }
    if (!matched && !v.empty()) lines.push_back(new_line);
    matched = true;
  }
  if (!matched && !v.empty()) lines.push_back(new_line);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  if (!text.empty()) text += '\n';

  auto temp = write_unique_temp_synced(
      path.parent_path() / fmt::format("{}{}.", temp_stem, current_pid()), text, 0600);
  if (!temp) return temp.take_error();
  // A secret never widens; an owner's narrower mode (0400) stays.
  if (auto mode = file_mode(path)) (void)set_file_mode(*temp, *mode & 0600);
  if (auto s = rename_path(*temp, path); !s) {
    (void)remove_file(*temp);
    return s.take_error();  // names the file already
  }
  return path;
}

}  // namespace brelk
