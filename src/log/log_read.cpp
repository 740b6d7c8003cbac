/*
 * Turns transcript files into records and joins a log to the prefix it continues. Both file
 * readers split the bytes, check UTF-8 and then parse line by line, passing over what does not
 * parse. Prefix expansion works on records already read: it reads the named log through
 * read_log_lines, expands that one in turn, cuts it and appends the caller's own records. Call ids
 * are made unique last, on the joined list.
 */
#include "log/log_read.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/quoted_value.h"
#include "base/unicode.h"
#include "log/log_lines.h"
#include "log/session_id.h"
#include "log/session_paths.h"
#include "log/tool_call_ids.h"
#include "platform/directory.h"
#include "platform/file_error.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace brelk {

namespace {

constexpr std::size_t kReadChunk = 8192;

}  // namespace

std::vector<std::string> list_session_ids(const std::filesystem::path& sessions_dir) {
  auto names = list_directory(sessions_dir);
  if (!names) return {};
  std::vector<std::string> ids;
  for (const auto& name : *names) {
    auto id = transcript_id_of(name);
    // Entries are chosen by name alone, so a directory named "dir.jsonl" is listed as "dir" too.
    if (id && is_valid_utf8(name)) ids.emplace_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<Rec>> read_log_lines(const std::filesystem::path& path, std::ostream& notices) {
  // A link or FIFO in place of the log is refused, not followed or waited on.
  auto bytes = read_regular_file(path);
  if (!bytes) {
    if (bytes.error().is_not_found()) return std::vector<Rec>{};
    return about_file(bytes.error(), path);
  }
  auto lines = split_log_lines(*bytes);
  if (auto bad = check_log_lines_utf8(lines)) return *bad;

  std::vector<bool> blank(lines.size());
  std::size_t non_blank = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    blank[i] = is_blank(lines[i]);
    // The total is needed before parsing starts, because only a bad line with a non-blank line
    // after it earns a notice.
    if (!blank[i]) ++non_blank;
  }

  std::vector<Rec> records;
  std::size_t k = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LogLine& line = lines[i];
    if (blank[i]) continue;
    // Notices number the non-blank lines, not the physical ones: in "a", "", "bad", "b" the bad
    // line is reported as 2.
    ++k;
    auto rec = parse_rec(line.text);
    if (rec) {
      records.push_back(std::move(*rec));
    } else if (k < non_blank) {
      notices << fmt::format("[log] строка {} пропущена: {}\n", k, rec.error().message());
    }
  }
  return records;
}

Result<std::vector<Rec>> parse_log_records(const std::filesystem::path& path, std::size_t max_lines) {
  auto reader = FileReader::open(path);
  if (!reader) {
    if (reader.error().is_not_found()) return std::vector<Rec>{};
    return about_file(reader.error(), path);
  }

  // Read only as far as the wanted lines reach.
  std::string bytes;
  std::size_t newlines = 0;
  char chunk[kReadChunk];
  // With a limit of 0 the file is opened but nothing is read. The last chunk may run past the
  // wanted lines.
  while (newlines < max_lines) {
    auto n = reader->read(chunk, sizeof chunk);
    if (!n) return n.take_error();
    if (*n == 0) break;
    newlines += std::count(chunk, chunk + *n, '\n');
    bytes.append(chunk, *n);
  }
  auto lines = split_log_lines(bytes);
  // Cut before the UTF-8 check, so that neither a half-read tail nor a bad line past the limit can
  // fail the read. Blank and broken lines use up the limit as well.
  if (lines.size() > max_lines) lines.resize(max_lines);
  if (auto bad = check_log_lines_utf8(lines)) return *bad;

  std::vector<Rec> records;
  for (const auto& line : lines) {
    if (auto rec = parse_rec(line.text)) records.push_back(std::move(*rec));
  }
  return records;
}

namespace {

std::vector<Rec> expand_prefix(std::vector<Rec> records, const std::filesystem::path& sessions_dir,
                               unsigned depth, std::ostream& notices) {
  const auto* replay = records.size() >= 2 ? records[1].get_if<Rec::Replay>() : nullptr;
  if (!replay || replay->session.empty()) return records;
  // Copied out because `replay` points into `records`, which is erased from or moved from below.
  const std::string prefix_id = replay->session;
  const std::uint64_t prefix_lines = replay->lines;

  auto without_prefix = [&] {
    notices << fmt::format("[log] префикс {} не раскрыт — читаю лог без него\n",
                           quoted_value(prefix_id, Quote::kBackticks));
    // Only the replay record goes; the first record stays, unlike after a successful expansion,
    // which drops both.
    records.erase(records.begin() + 1);
    return std::move(records);
  };

  if (depth >= kMaxPrefixDepth) {
    notices << fmt::format("[log] префикс {} вложен глубже {} — читаю лог без него\n",
                           quoted_value(prefix_id, Quote::kBackticks), kMaxPrefixDepth);
    return without_prefix();
  }
  // The id comes from the file: one that is no plain name names no transcript.
  if (!is_plain_session_id(prefix_id)) return without_prefix();
  auto prefix_path = transcript_path(sessions_dir, prefix_id);
  // read_log_lines gives an empty list for a missing file, so without this check a missing prefix
  // would count as expanded: the first record would be lost with no notice.
  if (!path_is_file(prefix_path)) return without_prefix();
  auto prefix = read_log_lines(prefix_path, notices);
  if (!prefix) return without_prefix();

  // The prefix is expanded before it is cut, so the limit counts records after expansion. The
  // growing depth ends a log that names itself.
  auto expanded = expand_prefix(std::move(*prefix), sessions_dir, depth + 1, notices);
  if (expanded.size() > prefix_lines) expanded.resize(static_cast<std::size_t>(prefix_lines));
  expanded.insert(expanded.end(), std::make_move_iterator(records.begin() + 2),
                  std::make_move_iterator(records.end()));
  return expanded;
}

}  // namespace

std::vector<Rec> read_session_log(std::vector<Rec> records, const std::filesystem::path& sessions_dir,
                                  unsigned depth, std::ostream& notices) {
  std::vector<Rec> read = expand_prefix(std::move(records), sessions_dir, depth, notices);
  // A log written while a provider's repeated call ids were kept as they
  // came reads as if they had been made unique when recorded.
  (void)unique_call_ids(read);
  return read;
}

Result<std::vector<Rec>> load_session_records(const SessionLog& log, std::ostream& notices) {
  return log.records_copy(notices);
}

std::uint64_t count_turns(const std::vector<Rec>& records) {
  std::uint64_t n = 0;
  for (const Rec& r : records) {
    if (r.is<Rec::Assistant>()) ++n;
  }
  return n;
}

}  // namespace brelk
