#include "log/transcript_search.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ascii_caseless.h"
#include "base/unicode.h"
#include "log/session_id.h"
#include "log/session_index.h"
#include "log/session_paths.h"
#include "platform/directory.h"
#include "platform/file_reader.h"
#include "platform/fs.h"
#include "platform/processors.h"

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

// Raised when nobody waits for a prefilter's answer any more.
using StopFlag = std::atomic<bool>;

bool stopped(const StopFlag* stop) { return stop && stop->load(std::memory_order_relaxed); }

Error stopped_error() { return Error("search stopped"); }

// All-ASCII needles: the raw bytes are searched as stored, ASCII letters
// compared without case. Decoding would change nothing an ASCII needle can
// match: replacement characters never stand in for ASCII bytes.
Result<bool> ascii_may_match(FileReader& reader, std::string_view needle, const StopFlag* stop) {
  const AsciiCaselessNeedle caseless(needle);
  const std::size_t keep = std::max(kMinCarryBytes, needle.size());
  std::string buffer(keep + kMaxContinuationBytes + kSearchChunkBytes, '\0');
  std::size_t carried = 0;
  for (;;) {
    if (stopped(stop)) return stopped_error();
    auto n = reader.read(buffer.data() + carried, kSearchChunkBytes);
    if (!n) return n.take_error();
    if (*n == 0) return false;
    const std::size_t size = carried + *n;
    if (caseless.found_in(std::string_view(buffer.data(), size))) return true;
    const std::size_t start = carry_start(std::string_view(buffer.data(), size), keep);
    std::memmove(buffer.data(), buffer.data() + start, size - start);
    carried = size - start;
  }
}

Result<bool> unicode_may_match(FileReader& reader, std::string_view needle, const StopFlag* stop) {
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  const std::size_t keep = std::max(kMinCarryBytes, needle.size() * kCarryPerNeedleByte);
  std::string chunk(kSearchChunkBytes, '\0');
  std::string pending;  // a character cut at the end of the last piece
  std::string tail;     // the end of the last text, as stored
  for (;;) {
    if (stopped(stop)) return stopped_error();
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
      bytes.erase(bytes.size() - cut);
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

// At most this many prefilters run at once.
constexpr unsigned kPrefilterThreads = 4;

// The prefilters of the candidates in walk order, worked out ahead of the
// walk on a few threads. The walk asks for them in order; no thread runs more
// than `threads` candidates past the one last asked for, so a walk that stops
// at its limit leaves at most that many opened for nothing. Each thread holds
// one prefilter's buffers at a time.
class PrefiltersAhead {
 public:
  PrefiltersAhead(const std::vector<Candidate>& candidates, std::string_view needle, unsigned threads)
      : candidates_(candidates), needle_(needle), ahead_(threads), slots_(candidates.size()) {
    workers_.reserve(threads);
    try {
      for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads than asked for (a refused start or no memory for one);
      // with none the walk works them out itself.
    }
  }
  ~PrefiltersAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_.store(true);
    }
    changed_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  PrefiltersAhead(const PrefiltersAhead&) = delete;
  PrefiltersAhead& operator=(const PrefiltersAhead&) = delete;

  // Whether candidate `index` passed; waits for it. What a worker threw is
  // thrown here, as if the walk had run the prefilter itself.
  bool passed(std::size_t index) {
    if (workers_.empty()) {
      auto found = transcript_may_match(candidates_[index].path, needle_, nullptr);
      return found && *found;
    }
    std::unique_lock lock(mutex_);
    wanted_ = index;
    changed_.notify_all();
    changed_.wait(lock, [&] { return slots_[index].done; });
    if (slots_[index].failure) std::rethrow_exception(slots_[index].failure);
    return slots_[index].passed;
  }

 private:
  struct Slot {
    bool done = false;
    bool passed = false;
    std::exception_ptr failure;
  };

  void work() {
    for (;;) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(
            lock, [&] { return stop_.load() || next_ == slots_.size() || next_ < wanted_ + ahead_; });
        if (stop_.load() || next_ == slots_.size()) return;
        index = next_++;
      }
      Slot slot{.done = true};
      try {
        auto found = transcript_may_match(candidates_[index].path, needle_, &stop_);
        slot.passed = found && *found;
      } catch (...) {
        slot.failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        slots_[index] = std::move(slot);
      }
      changed_.notify_all();
    }
  }

  const std::vector<Candidate>& candidates_;
  const std::string needle_;
  const std::size_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;    // the next candidate a worker takes
  std::size_t wanted_ = 0;  // the candidate the walk asked for last
  StopFlag stop_{false};
  std::vector<std::thread> workers_;
};

unsigned prefilter_threads(std::size_t candidates) {
  const unsigned cores = usable_processors();
  return static_cast<unsigned>(std::min<std::size_t>({kPrefilterThreads, cores, candidates}));
}

// The session's hit, its transcript already past the prefilter.
std::optional<SearchHit> search_session(const Candidate& c, std::string_view needle,
                                        SessionFactsCache* facts) {
  auto messages = summarize_session_log(c.path, false);
  if (!messages) return std::nullopt;
  SearchHit hit;
  for (const ConversationMessage& m : *messages) {
    if (hit.matches.size() == kMatchesPerSession) break;
    if (auto match = match_message(m, needle)) hit.matches.push_back(std::move(*match));
  }
  hit.title = session_title_from_facts(c.path, facts);
  const bool title_matches = hit.title && to_lower(*hit.title).find(needle) != std::string::npos;
  if (hit.matches.empty() && !title_matches) return std::nullopt;
  hit.id = c.id;
  hit.surface = session_surface_from_facts(c.path, facts);
  hit.updated_at = c.mtime;
  return hit;
}

}  // namespace

std::string search_needle(std::string_view query) { return to_lower(trim(query)); }

Result<bool> transcript_may_match(const std::filesystem::path& path, std::string_view needle,
                                  const StopFlag* stop) {
  auto reader = FileReader::open(path);
  if (!reader) return reader.take_error();
  if (needle.empty()) return true;
  return is_ascii(needle) ? ascii_may_match(*reader, needle, stop)
                          : unicode_may_match(*reader, needle, stop);
}

std::optional<SearchMatch> match_message(const ConversationMessage& message, std::string_view needle) {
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
                                                        std::string_view needle, std::size_t limit,
                                                        SessionFactsCache* facts) {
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
  if (limit == 0 || candidates.empty()) return hits;
  // Prefilters run ahead on their own threads; parsing stays on this one, in
  // order, so only one transcript's messages are held at a time.
  PrefiltersAhead prefilters(candidates, needle, prefilter_threads(candidates.size()));
  for (std::size_t i = 0; i < candidates.size() && hits.size() < limit; ++i) {
    if (!prefilters.passed(i)) continue;
    if (auto hit = search_session(candidates[i], needle, facts)) hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace brelk
