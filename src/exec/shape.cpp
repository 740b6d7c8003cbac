#include "exec/shape.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unicode.h"
#include "exec/spill.h"
#include "log/attach.h"

namespace brelk {

namespace {

constexpr std::size_t kSampleBytes = 8192;
constexpr std::size_t kLineCharLimit = 400;
constexpr char kEsc = '\x1B';

// Stands for the middle of a stream too long to keep in memory.
constexpr std::string_view kGapNotice = "\n[... {} Б из середины вывода не удержаны в памяти ...]\n";
constexpr std::string_view kSpillNote = "\n[полный вывод: {}]";
constexpr std::string_view kLineCutNote = "… (+{} симв.)";
constexpr std::string_view kFoldLine = "  [×{}]";

bool is_control_byte(unsigned char c) {
  return (c >= 0x01 && c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

std::uint64_t stream_size(const StreamExcerpt& s) { return s.head.size() + s.gap + s.tail.size(); }

std::string sample_of(const StreamExcerpt& s) {
  std::string sample(s.head.substr(0, kSampleBytes));
  if (s.gap == 0 && sample.size() < kSampleBytes) {
    sample.append(s.tail.substr(0, kSampleBytes - sample.size()));
  }
  return sample;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of valid UTF-8 text: every byte but a continuation byte starts one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

// Byte length of the first `chars` characters.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if (!is_continuation(text[pos]) && seen++ == chars) break;
  }
  return pos;
}

// The text of one stream, with what a cut marker needs to count the whole
// stream rather than the part held in memory.
struct StreamText {
  std::string text;
  std::string gap_notice;     // inside `text`; empty without a gap
  std::uint64_t missing = 0;  // characters of the stream not in `text`
};

// A gap is shown between head and tail, which are cut back to character
// boundaries so that the cut itself adds no U+FFFD.
StreamText stream_text(const StreamExcerpt& s) {
  if (s.gap == 0) {
    std::string whole(s.head);
    whole.append(s.tail);
    return {to_valid_utf8(whole), {}, 0};
  }
  std::string_view head = s.head;
  std::string_view tail = s.tail;
  std::uint64_t gap = s.gap;
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(head[head.size() - back]);
    if (c >= 0xC0) {
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (len > back) {
        head.remove_suffix(back);
        gap += back;
      }
      break;
    }
    if (!is_continuation(head[head.size() - back])) break;
  }
  for (int i = 0; i < 3 && !tail.empty() && is_continuation(tail.front()); ++i) {
    tail.remove_prefix(1);
    ++gap;
  }
  StreamText out;
  std::string head_text = to_valid_utf8(head);
  std::string tail_text = to_valid_utf8(tail);
  std::uint64_t held = char_count(head_text) + char_count(tail_text);
  out.missing = s.chars > held ? s.chars - held : 0;
  out.gap_notice = fmt::format(fmt::runtime(kGapNotice), gap);
  out.text = head_text + out.gap_notice + tail_text;
  return out;
}

StreamText describe_stream(const StreamExcerpt& s, bool binary) {
  if (!binary) return stream_text(s);
  std::string start(s.head.substr(0, kSampleBytes));
  if (s.gap == 0) start.append(s.tail.substr(0, kSampleBytes));
  return {describe_binary_output(start, stream_size(s)), {}, 0};
}

// Characters of the gap notices found whole in `text`: they stand for the
// stream, they are not part of it.
std::uint64_t notice_chars_in(std::string_view text, const std::vector<std::string>& notices) {
  std::uint64_t n = 0;
  for (const auto& notice : notices) {
    if (text.find(notice) != std::string_view::npos) n += char_count(notice);
  }
  return n;
}

// Cuts the text to `max_chars`; with gaps the marker counts the full streams,
// `missing` characters more than the text holds outside its gap notices.
std::string cut_text(std::string_view text, std::uint64_t max_chars,
                     const std::vector<std::string>& notices, std::uint64_t missing) {
  if (notices.empty()) return truncate_middle(text, max_chars);
  std::uint64_t shown = char_count(text);
  if (shown <= max_chars) return std::string(text);
  auto ends = middle_cut_ends(text, max_chars);
  std::uint64_t total = shown - notice_chars_in(text, notices) + missing;
  std::uint64_t kept = char_count(ends.head) + char_count(ends.tail) -
                       notice_chars_in(ends.head, notices) - notice_chars_in(ends.tail, notices);
  return std::string(ends.head) + middle_cut_marker(total - kept, total) + std::string(ends.tail);
}

}  // namespace

// Length of the terminal escape sequence at `i` (sample[i] is ESC), or 0 when
// none starts there. CSI and OSC follow their grammar, so control bytes inside
// them are never passed over.
std::size_t escape_sequence_length(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return 0;
  unsigned char next = static_cast<unsigned char>(s[i + 1]);
  std::size_t j = i + 2;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (next == '[') {
    while (j < s.size() && at(j) >= 0x20 && at(j) <= 0x3F) ++j;
    if (j < s.size() && at(j) >= 0x40 && at(j) <= 0x7E) return j + 1 - i;
    return j == s.size() ? j - i : 0;  // cut off by the end of the sample
  }
  if (next == ']') {
    while (j < s.size() && (at(j) >= 0x20 && at(j) != 0x7F)) ++j;
    if (j == s.size()) return j - i;
    if (at(j) == 0x07) return j + 1 - i;
    if (at(j) == 0x1B && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    return 0;
  }
  return next >= 0x20 && next <= 0x7E ? 2 : 0;  // ESC ( B and the like
}

bool looks_binary(std::string_view bytes) {
  std::string_view sample = bytes.substr(0, kSampleBytes);
  if (sample.empty()) return false;
  if (sample.find('\0') != std::string_view::npos) return true;
  std::size_t control = 0;
  std::size_t i = 0;
  while (i < sample.size()) {
    unsigned char c = static_cast<unsigned char>(sample[i]);
    if (c == kEsc) {
      // Coloured or cursor-moving output is text: an escape sequence counts
      // as none of its bytes.
      if (std::size_t len = escape_sequence_length(sample, i)) {
        i += len;
        continue;
      }
    }
    if (is_control_byte(c)) ++control;
    ++i;
  }
  return control * 100 / sample.size() >= 16;
}

std::string strip_terminal_escapes(std::string_view text) {
  if (text.find(kEsc) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c != kEsc) {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a lone ESC at the end
    char next = text[i + 1];
    if (next == '[') {
      // Every byte of a multi-byte character is >= 0x80, so scanning bytes
      // drops whole characters.
      i += 2;
      while (i < n && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      if (i < n) ++i;
    } else if (next == ']') {
      i += 2;
      while (i < n) {
        if (text[i] == '\x07') {
          ++i;
          break;
        }
        if (text[i] == kEsc && i + 1 < n && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      ++i;  // only the ESC goes; the next character is read afresh
    }
  }
  return out;
}

// `text` is valid UTF-8 here (shaping decodes before it reduces).
std::string reduce_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                             : end - start);
    // Trailing White_Space includes the carriage return of a CR LF ending.
    line = trim_end(line);
    std::size_t chars = char_count(line);
    if (chars > kLineCharLimit) {
      lines.push_back(std::string(line.substr(0, prefix_bytes(line, kLineCharLimit))) +
                      fmt::format(fmt::runtime(kLineCutNote), chars - kLineCharLimit));
    } else {
      lines.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t run = 1;
    while (i + run < lines.size() && lines[i + run] == lines[i]) ++run;
    if (i > 0) out += '\n';
    out += lines[i];
    if (run > 1) {
      out += '\n';
      out += fmt::format(fmt::runtime(kFoldLine), run);
    }
    i += run;
  }
  return out;
}

ShapedOutput shape_excerpts(const StreamExcerpt& out, const StreamExcerpt& err, std::uint64_t max_chars,
                            bool reduce_output,
                            const std::function<std::optional<std::filesystem::path>()>& spill) {
  std::uint64_t out_size = stream_size(out);
  std::uint64_t err_size = stream_size(err);
  ShapedOutput shaped;
  shaped.bytes = out_size + (err_size > 0 ? kStderrSeparator.size() + err_size : 0);

  bool out_binary = looks_binary(sample_of(out));
  bool err_binary = looks_binary(sample_of(err));
  std::vector<std::string> notices;
  std::uint64_t missing = 0;
  auto add = [&](std::string& text, StreamText part) {
    text += part.text;
    if (!part.gap_notice.empty()) notices.push_back(std::move(part.gap_notice));
    missing += part.missing;
  };
  std::string text;
  add(text, describe_stream(out, out_binary));
  if (err_size > 0) {
    text += kStderrSeparator;
    add(text, describe_stream(err, err_binary));
  }

  bool spills;
  if (out_binary || err_binary) {
    spills = true;
  } else {
    if (reduce_output) text = reduce_lines(strip_terminal_escapes(text));
    text = cut_text(text, max_chars, notices, missing);
    spills = shaped.bytes > max_chars;
  }
  if (spills) {
    if (auto path = spill()) text += fmt::format(fmt::runtime(kSpillNote), path->string());
  }
  shaped.text = std::move(text);
  return shaped;
}

ShapedOutput shape_output(std::string_view out, std::string_view err, std::uint64_t max_chars,
                          bool reduce_output, const std::optional<std::filesystem::path>& spill_dir) {
  return shape_excerpts(StreamExcerpt{out, {}, 0}, StreamExcerpt{err, {}, 0}, max_chars, reduce_output,
                        [&]() -> std::optional<std::filesystem::path> {
                          if (!spill_dir) return std::nullopt;
                          std::string raw(out);
                          if (!err.empty()) {
                            raw += kStderrSeparator;
                            raw += err;
                          }
                          return spill_full_output(raw, *spill_dir);
                        });
}

}  // namespace brelk
