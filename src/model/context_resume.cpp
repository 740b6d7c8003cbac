#include "model/context_resume.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/session_paths.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace brelk {

namespace {

constexpr std::string_view kFirstLine = "brelk context resume 1";
// How much of the transcript's tail, in line forms, must hash as it did.
constexpr std::size_t kCheckedTailBytes = 64 * 1024;

// Splits off the text up to the next line feed; none when there is none.
std::optional<std::string_view> next_line(std::string_view& text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

// Splits off the text up to the next space (or the end).
std::string_view next_word(std::string_view& line) {
  const auto end = line.find(' ');
  std::string_view word = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  return word;
}

template <class Number>
std::optional<Number> number_of(std::string_view word, int base = 10) {
  Number n{};
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n, base);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

// The value after `name` and a space on this line, as a number.
template <class Number>
std::optional<Number> named_number(std::optional<std::string_view> line, std::string_view name) {
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  if (next_word(rest) != name) return std::nullopt;
  return number_of<Number>(rest);
}

// The transcript's file when the side file was written.
struct TranscriptLine {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

std::optional<TranscriptLine> parse_transcript(std::optional<std::string_view> line) {
  if (!line) return std::nullopt;
  std::string_view rest = *line;
  if (next_word(rest) != "transcript") return std::nullopt;
  auto size = number_of<std::uint64_t>(next_word(rest));
  auto device = number_of<std::uint64_t>(next_word(rest));
  auto inode = number_of<std::uint64_t>(rest);
  if (!size || !device || !inode) return std::nullopt;
  return TranscriptLine{*size, *device, *inode};
}

// What the side file says about the working-context file's last write.
struct WrittenLine {
  std::optional<FileStamp> stamp;
  std::uint64_t max_result_chars = 0;
  bool attachments = false;
  std::string revision;
};

std::optional<WrittenLine> parse_written(std::string_view line) {
  if (next_word(line) != "written") return std::nullopt;
  WrittenLine written;
  if (line == "-") return written;
  auto device = number_of<std::uint64_t>(next_word(line));
  auto inode = number_of<std::uint64_t>(next_word(line));
  auto size = number_of<std::uint64_t>(next_word(line));
  auto mtime = number_of<std::int64_t>(next_word(line));
  auto max_chars = number_of<std::uint64_t>(next_word(line));
  const std::string_view attachments = next_word(line);
  if (!device || !inode || !size || !mtime || !max_chars || (attachments != "0" && attachments != "1") ||
      line.empty()) {
    return std::nullopt;
  }
  written.stamp = FileStamp{*device, *inode, *size, *mtime};
  written.max_result_chars = *max_chars;
  written.attachments = attachments == "1";
  written.revision = std::string(line);
  return written;
}

}  // namespace

std::filesystem::path context_resume_path(const std::filesystem::path& session_log_path) {
  return session_output_dir(session_log_path) / ".LIVE_CONTEXT.state";
}

Status save_context_resume(const std::filesystem::path& side_file,
                           const std::filesystem::path& transcript, std::span<const Rec> records,
                           RecordDigests& digests, const ContextMirrorState& state) {
  const auto transcript_stamp = file_stamp(transcript);
  if (!transcript_stamp) return Error(fmt::format("{}: cannot be looked at", transcript.string()));
  (void)digests.prefix(records, records.size());
  const std::vector<std::uint64_t>& hashes = digests.hashes();
  std::string text;
  text.reserve(128 + 17 * hashes.size());
  text += kFirstLine;
  text += fmt::format("\ntranscript {} {} {}\n", transcript_stamp->size, transcript_stamp->device,
                      transcript_stamp->inode);
  if (state.written_stamp) {
    const FileStamp& s = *state.written_stamp;
    text += fmt::format("written {} {} {} {} {} {} {}\n", s.device, s.inode, s.size, s.mtime_ns,
                        state.written_max_result_chars, state.written_attachments ? 1 : 0,
                        state.written_revision);
  } else {
    text += "written -\n";
  }
  text += fmt::format("digests {}\n", hashes.size());
  for (std::uint64_t h : hashes) text += fmt::format("{:016x}\n", h);
  text += fmt::format("end {:016x}\n", fnv1a64(text));

  // Not synced: a file a crash tore fails its seal and is passed over. Only
  // the session's writer writes here, so one temp name per process will do,
  // and one a killed writer left can go.
  const std::filesystem::path dir = side_file.parent_path();
  if (auto st = make_directories(dir, kPrivateDirMode); !st) return st;
  const std::string temp_prefix = side_file.filename().string() + ".";
  remove_stale_temps(dir, temp_prefix);
  const std::filesystem::path temp = dir / fmt::format("{}{}", temp_prefix, current_pid());
  if (auto st = write_file(temp, text, kPrivateFileMode); !st) {
    (void)remove_file(temp);
    return st;
  }
  if (auto st = rename_path(temp, side_file); !st) {
    (void)remove_file(temp);
    return st;
  }
  return {};
}

bool load_context_resume(const std::filesystem::path& side_file, const std::filesystem::path& transcript,
                         std::span<const Rec> records, RecordDigests& digests,
                         ContextMirrorState& state) {
  auto bytes = read_regular_file(side_file);
  if (!bytes) return false;
  std::string_view text = *bytes;
  // The last line seals the others: a torn or altered file fails here.
  const auto seal = text.rfind("end ");
  if (seal == std::string_view::npos || (seal > 0 && text[seal - 1] != '\n')) return false;
  std::string_view end_line = text.substr(seal);
  if (!end_line.ends_with('\n')) return false;
  end_line.remove_suffix(1);
  end_line.remove_prefix(4);
  if (end_line.size() != 16 || number_of<std::uint64_t>(end_line, 16) != fnv1a64(text.substr(0, seal))) {
    return false;
  }
  text = text.substr(0, seal);

  if (next_line(text) != kFirstLine) return false;
  const auto kept = parse_transcript(next_line(text));
  const auto written_line = next_line(text);
  auto written = written_line ? parse_written(*written_line) : std::nullopt;
  const auto count = named_number<std::size_t>(next_line(text), "digests");
  if (!kept || !written || !count || *count == 0) return false;
  // The writer only appends to its file in place: another file under the
  // name (an editor's save, a restore) or a shorter one was rewritten since,
  // and only a longer one has grown.
  const auto now = file_stamp(transcript);
  if (!now || now->device != kept->device || now->inode != kept->inode || now->size < kept->size) {
    return false;
  }
  std::vector<std::uint64_t> hashes;
  hashes.reserve(*count);
  while (auto line = next_line(text)) {
    auto hash = line->size() == 16 ? number_of<std::uint64_t>(*line, 16) : std::nullopt;
    if (!hash) return false;
    hashes.push_back(*hash);
  }
  if (!text.empty() || hashes.size() != *count) return false;
  if (!digests.adopt(records, std::move(hashes), kCheckedTailBytes)) return false;

  state.written_stamp = written->stamp;
  state.written_revision = std::move(written->revision);
  state.written_max_result_chars = written->max_result_chars;
  state.written_attachments = written->attachments;
  return true;
}

}  // namespace brelk
