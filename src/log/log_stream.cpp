#include "log/log_stream.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/quoted_value.h"
#include "base/unicode.h"
#include "log/log_lines.h"
#include "log/log_read.h"
#include "log/session_id.h"
#include "log/session_paths.h"
#include "platform/file_error.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace brelk {

namespace {

constexpr std::size_t kChunkBytes = 64u << 10;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The physical lines of the first `limit` bytes of a file, cut as
// split_log_lines cuts them. A line stays valid until the next call.
class LineStream {
 public:
  LineStream(FileReader& reader, std::uint64_t limit) : reader_(reader), left_(limit) {}

  Result<bool> next(LogLine& line) {
    for (;;) {
      auto end = buffer_.find('\n', scan_from_);
      if (end != std::string::npos) {
        std::string_view text(buffer_.data() + start_, end - start_);
        if (text.ends_with('\r')) text.remove_suffix(1);
        line = LogLine{text, true};
        start_ = scan_from_ = end + 1;
        return true;
      }
      if (at_end_) {
        if (start_ >= buffer_.size()) return false;
        line = LogLine{std::string_view(buffer_).substr(start_), false};
        start_ = scan_from_ = buffer_.size();
        return true;
      }
      buffer_.erase(0, start_);
      scan_from_ = buffer_.size();
      start_ = 0;
      auto read = fill();
      if (!read) return read.take_error();
    }
  }

  std::uint64_t bytes_read() const { return read_; }

 private:
  Status fill() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, left_));
    if (want == 0) {
      at_end_ = true;
      return {};
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + want);
    auto n = reader_.read(buffer_.data() + old, want);
    if (!n) {
      buffer_.resize(old);
      return n.take_error();
    }
    buffer_.resize(old + *n);
    if (*n == 0) at_end_ = true;
    left_ -= *n;
    read_ += *n;
    return {};
  }

  FileReader& reader_;
  std::uint64_t left_;
  std::uint64_t read_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;      // where the next line begins
  std::size_t scan_from_ = 0;  // no line feed before this
  bool at_end_ = false;
};

// What the first pass learns of one file.
struct Scanned {
  FileReader reader;
  std::uint64_t bytes = 0;
  std::uint64_t non_blank = 0;
  std::optional<Rec> second;  // the second record, the one that may name a prefix
};

// A missing file is one without records, as the whole-file reader has it.
Result<std::optional<Scanned>> scan(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) {
    if (reader.error().is_not_found()) return std::optional<Scanned>();
    return about_file(reader.error(), path);
  }
  Scanned s{std::move(*reader)};
  LineStream lines(s.reader, kNoLimit);
  LogLine line;
  int records = 0;
  for (;;) {
    auto more = lines.next(line);
    if (!more) return about_file(more.error(), path);
    if (!*more) break;
    if (auto bad = check_log_line_utf8(line)) return *bad;
    if (is_blank(line)) continue;
    ++s.non_blank;
    if (records < 2) {
      if (auto rec = parse_rec(line.text)) {
        if (++records == 2) s.second = std::move(*rec);
      }
    }
  }
  s.bytes = lines.bytes_read();
  if (auto rewound = s.reader.rewind(); !rewound) return rewound.take_error();
  return std::optional<Scanned>(std::move(s));
}

// Which leading records of a file its prefix takes the place of.
enum class Prefix { kNone, kExpanded, kLeftOut };

// Hands over at most `limit` records of the scanned file with its prefix
// expanded; returns how many. The file's own notices go to `notices` as it
// is read; those of its prefix follow them.
Result<std::uint64_t> emit(const std::filesystem::path& path, Scanned& file,
                           const std::filesystem::path& sessions_dir, unsigned depth,
                           std::uint64_t limit, const RecSink& sink, std::ostream& notices) {
  std::uint64_t given = 0;
  std::ostringstream later;
  Prefix prefix = Prefix::kNone;
  const auto* replay = file.second ? file.second->get_if<Rec::Replay>() : nullptr;
  if (replay && !replay->session.empty()) {
    const std::string& prefix_id = replay->session;
    prefix = Prefix::kLeftOut;
    if (depth >= kMaxPrefixDepth) {
      later << fmt::format("[log] префикс {} вложен глубже {} — читаю лог без него\n",
                           quoted_value(prefix_id, Quote::kBackticks), kMaxPrefixDepth);
    } else {
      // The id comes from the file: one that is no plain name names no transcript.
      auto prefix_path = transcript_path(sessions_dir, prefix_id);
      if (is_plain_session_id(prefix_id) && path_is_file(prefix_path)) {
        auto scanned = scan(prefix_path);
        if (scanned && !*scanned) {
          prefix = Prefix::kExpanded;  // gone since: a prefix without records
        } else if (scanned) {
          auto taken = emit(prefix_path, **scanned, sessions_dir, depth + 1,
                            std::min(limit, replay->lines), sink, later);
          if (!taken) return taken.take_error();
          given = *taken;
          prefix = Prefix::kExpanded;
        }
      }
    }
    if (prefix == Prefix::kLeftOut) {
      later << fmt::format("[log] префикс {} не раскрыт — читаю лог без него\n",
                           quoted_value(prefix_id, Quote::kBackticks));
    }
  }

  LineStream lines(file.reader, file.bytes);
  LogLine line;
  std::uint64_t k = 0;
  std::uint64_t index = 0;  // of the record among the file's own
  for (;;) {
    auto more = lines.next(line);
    if (!more) return about_file(more.error(), path);
    if (!*more) break;
    (void)check_log_line_utf8(line);
    if (is_blank(line)) continue;
    ++k;
    auto rec = parse_rec(line.text);
    if (!rec) {
      if (k < file.non_blank) {
        notices << fmt::format("[log] строка {} пропущена: {}\n", k, rec.error().message());
      }
      continue;
    }
    const std::uint64_t i = index++;
    const bool replaced = (prefix == Prefix::kExpanded && i < 2) ||
                          (prefix == Prefix::kLeftOut && i == 1);
    if (replaced || given >= limit) continue;
    sink(*rec);
    ++given;
  }
  notices << later.str();
  return given;
}

}  // namespace

Status stream_session_log(const std::filesystem::path& path, const std::filesystem::path& sessions_dir,
                          const RecSink& sink, std::ostream& notices) {
  auto scanned = scan(path);
  if (!scanned) return scanned.take_error();
  if (!*scanned) return {};
  auto given = emit(path, **scanned, sessions_dir, 0, kNoLimit, sink, notices);
  if (!given) return given.take_error();
  return {};
}

}  // namespace brelk
