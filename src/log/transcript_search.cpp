#include "log/transcript_search.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/unicode.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/directory.h"
#include "platform/file_reader.h"
#include "platform/fs.h"

namespace brelk {

namespace {

// Bytes of the previous text carried at the least, whatever the needle.
constexpr std::size_t kMinCarryBytes = 8;
// One character can lower-case to a third of its bytes (the Kelvin sign to
// "k"), so a match in the stored bytes may be this many times the needle.
constexpr std::size_t kCarryPerNeedleByte = 3;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_ascii(char* begin, char* end) {
  for (char* p = begin; p != end; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  }
}

// The length of a character begun but not finished at the end of `bytes`,
// 0 when the last character is whole (or not UTF-8 at all).
std::size_t cut_sequence_length(std::string_view bytes) {
  const std::size_t look = std::min<std::size_t>(3, bytes.size());
  for (std::size_t k = 1; k <= look; ++k) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (c >= 0xF5) need = 1;
    return need > k ? k : 0;
  }
  return 0;
}

// A character's bytes after its first one, at the most.
constexpr std::size_t kMaxContinuationBytes = 3;

// The start of the last `keep` bytes of `text`, moved back to the start of
// the character the cut falls in (never more than a character's length, so
// a run of stray continuation bytes cannot make the carry grow).
std::size_t carry_start(std::string_view text, std::size_t keep) {
  if (text.size() <= keep) return 0;
  std::size_t start = text.size() - keep;
  for (std::size_t back = 0; back < kMaxContinuationBytes && start > 0 && is_continuation(text[start]);
       ++back) {
    --start;
  }
  return start;
}

// All-ASCII needles: the raw bytes with ASCII letters lower-cased are
// searched in place. Decoding would change nothing an ASCII needle can
// match: replacement characters never stand in for ASCII bytes.
Result<bool> ascii_may_match(FileReader& reader, std::string_view needle) {
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const std::size_t keep = std::max(kMinCarryBytes, needle.size());
  std::string buffer(keep + kMaxContinuationBytes + kSearchChunkBytes, '\0');
  std::size_t carried = 0;
  for (;;) {
    auto n = reader.read(buffer.data() + carried, kSearchChunkBytes);
    if (!n) return n.take_error();
    if (*n == 0) return false;
    char* fresh = buffer.data() + carried;
    lower_ascii(fresh, fresh + *n);
    const char* end = fresh + *n;
    const char* begin = buffer.data();
    if (std::search(begin, end, searcher) != end) return true;
    const std::size_t size = carried + *n;
    const std::size_t start = carry_start(std::string_view(buffer.data(), size), keep);
    std::memmove(buffer.data(), buffer.data() + start, size - start);
    carried = size - start;
  }
}

Result<bool> unicode_may_match(FileReader& reader, std::string_view needle) {
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const std::size_t keep = std::max(kMinCarryBytes, needle.size() * kCarryPerNeedleByte);
  std::string chunk(kSearchChunkBytes, '\0');
  std::string pending;  // a character cut at the end of the last piece
  std::string tail;     // the end of the last text, as stored
  for (;;) {
    auto n = reader.read(chunk.data(), chunk.size());
    if (!n) return n.take_error();
    const bool at_end = *n == 0;
    if (at_end && pending.empty()) return false;
    std::string bytes = std::move(pending);
    bytes.append(chunk.data(), *n);
    pending.clear();
    if (!at_end) {
      const std::size_t cut = cut_sequence_length(bytes);
      pending.assign(bytes, bytes.size() - cut, cut);
      bytes.resize(bytes.size() - cut);
    }
    // Lower-casing replaces invalid sequences as decoding would.
    std::string text = std::move(tail);
    text += bytes;
    const std::string lowered = to_lower(text);
    if (std::search(lowered.begin(), lowered.end(), searcher) != lowered.end()) return true;
    if (at_end) return false;
    tail.assign(text, carry_start(text, keep));
  }
}

// Back `count` characters from byte `pos` of valid UTF-8 `text`.
std::size_t back_chars(std::string_view text, std::size_t pos, std::size_t count) {
  while (count > 0 && pos > 0) {
    --pos;
    while (pos > 0 && is_continuation(text[pos])) --pos;
    --count;
  }
  return pos;
}

// Forward `count` characters from byte `pos`.
std::size_t forward_chars(std::string_view text, std::size_t pos, std::size_t count) {
  while (count > 0 && pos < text.size()) {
    ++pos;
    while (pos < text.size() && is_continuation(text[pos])) ++pos;
    --count;
  }
  return pos;
}

struct Candidate {
  std::string id;
  std::filesystem::path path;
  std::uint64_t mtime = 0;
};

std::uint64_t mtime_seconds(const std::filesystem::path& path) {
  auto stamp = file_stamp(path);
  if (!stamp || stamp->mtime_ns < 0) return 0;
  return static_cast<std::uint64_t>(stamp->mtime_ns / 1'000'000'000);
}

std::optional<SearchHit> search_session(const Candidate& c, std::string_view needle) {
  auto may_match = transcript_may_match(c.path, needle);
  if (!may_match || !*may_match) return std::nullopt;
  auto messages = summarize_session_log(c.path, false);
  if (!messages) return std::nullopt;
  SearchHit hit;
  for (const TranscriptMessage& m : *messages) {
    if (hit.matches.size() == kMatchesPerSession) break;
    if (auto match = match_message(m, needle)) hit.matches.push_back(std::move(*match));
  }
  hit.title = session_title_from_facts(c.path);
  const bool title_matches = hit.title && to_lower(*hit.title).find(needle) != std::string::npos;
  if (hit.matches.empty() && !title_matches) return std::nullopt;
  hit.id = c.id;
  hit.surface = session_surface_from_facts(c.path);
  hit.updated_at = c.mtime;
  return hit;
}

}  // namespace

std::string search_needle(std::string_view query) { return to_lower(trim(query)); }

Result<bool> transcript_may_match(const std::filesystem::path& path, std::string_view needle) {
  auto reader = FileReader::open(path);
  if (!reader) return reader.take_error();
  if (needle.empty()) return true;
  return is_ascii(needle) ? ascii_may_match(*reader, needle) : unicode_may_match(*reader, needle);
}

std::optional<SearchMatch> match_message(const TranscriptMessage& message, std::string_view needle) {
  if (message.role != "user" && message.role != "assistant") return std::nullopt;
  if (!message.content) return std::nullopt;
  const std::string& content = *message.content;
  const LowerCaseMap lowered(content);
  const std::size_t at = lowered.lowered().find(needle);
  if (at == std::string::npos) return std::nullopt;
  // The place in the stored text: where lower-casing changed lengths, the
  // found range is widened to whole stored characters, never past the end.
  const std::size_t begin = lowered.source_begin(at);
  const std::size_t end = std::max(begin, lowered.source_end(at + needle.size()));
  const std::size_t from = back_chars(content, begin, kSnippetCharsBefore);
  const std::size_t to = forward_chars(content, end, kSnippetCharsAfter);
  return SearchMatch{message.role, message.seq, message.ts, content.substr(from, to - from)};
}

Result<std::vector<SearchHit>> scan_sessions_for_search(const std::filesystem::path& sessions_dir,
                                                        std::string_view needle, std::size_t limit) {
  auto names = list_directory(sessions_dir);
  if (!names) return Error("sessions directory is missing");
  std::vector<Candidate> candidates;
  for (const std::string& name : *names) {
    const auto stem = transcript_id_of(name);
    if (!stem) continue;
    std::string id(*stem);
    if (!is_valid_utf8(id) || !is_valid_session_id(id)) continue;
    auto path = sessions_dir / name;
    candidates.push_back({std::move(id), path, mtime_seconds(path)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  std::vector<SearchHit> hits;
  for (const Candidate& c : candidates) {
    if (hits.size() >= limit) break;
    if (auto hit = search_session(c, needle)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace brelk
