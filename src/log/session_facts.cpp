#include "log/session_facts.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/notes.h"
#include "base/unicode.h"
#include "log/log_lines.h"
#include "log/log_read.h"
#include "log/rec.h"
#include "platform/file_slice.h"

namespace brelk {

namespace {

constexpr std::size_t kSlice = 65536;
constexpr std::size_t kTitleWords = 8;
constexpr std::size_t kTitleChars = 64;

struct CacheKey {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const CacheKey&) const = default;
};

// The summary of a transcript's terminated lines up to `end`, kept so that
// an append is read from there on: a sub-agent's transcript is summarized
// after each of its answers, and it may be hundreds of megabytes long.
struct SummaryFold {
  FactsSummary summary;
  std::uint64_t end = 0;
  std::string before_end;   // the bytes just before `end`: a rewrite changes them
  bool unreadable = false;  // a terminated line was not UTF-8: the whole read fails
};

struct CacheEntry {
  CacheKey key;
  SessionFacts facts;
  std::optional<SummaryFold> fold;
};

constexpr std::size_t kFoldCheckBytes = 256;

CacheKey key_of(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return {};
  return {st->mtime_ns, st->size};
}

bool is_ascii_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// The records of the file's first slice, up to the first line that does not
// parse; the unterminated last piece is never used.
std::vector<Rec> head_records(const std::filesystem::path& path) {
  std::vector<Rec> out;
  auto head = read_file_slice(path, 0, kSlice);
  if (!head) return out;
  std::string_view rest = *head;
  for (;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (is_ascii_blank(line)) continue;
    auto rec = parse_rec_bytes(line);
    if (!rec) break;
    out.push_back(std::move(*rec));
  }
  return out;
}

void offer(std::optional<std::string>& fact, std::string_view value) {
  if (fact) return;
  std::string_view t = trim(value);
  if (!t.empty()) fact = std::string(t);
}

// The transcript writer starts these records in exactly this form.
bool scan_for_input(const std::filesystem::path& path) {
  bool found = false;
  auto st = read_file_blocks(path, kSlice, [&](std::string_view block) {
    if (block.find(R"({"kind":"user")") != std::string_view::npos ||
        block.find(R"({"kind":"steer")") != std::string_view::npos) {
      found = true;
      return false;
    }
    return true;
  });
  return st.ok() && found;
}

// The model of the latest `usage` line among the file's last slice.
std::optional<std::string> tail_model(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::nullopt;
  std::uint64_t offset = st->size > kSlice ? st->size - kSlice : 0;
  auto bytes = read_file_slice(path, offset, kSlice);
  if (!bytes) return std::nullopt;
  std::string text = to_valid_utf8(*bytes);
  std::string_view all = text;
  for (;;) {
    auto nl = all.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? all : all.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("\"model\"") != std::string_view::npos) {
      auto v = parse_json(line, JsonDuplicates::kKeepLast);
      if (v && v->is_object()) {
        const auto& obj = v->get_object();
        const auto* kind = obj.if_contains("kind");
        const auto* model = obj.if_contains("model");
        if (kind && kind->is_string() && kind->get_string() == "usage" && model && model->is_string()) {
          std::string_view m = trim(std::string_view(model->get_string()));
          if (!m.empty()) return std::string(m);
        }
      }
    }
    if (nl == std::string_view::npos) break;
    all = all.substr(0, nl);
  }
  return std::nullopt;
}

// One record into the summary: an answer after the last `done` means the
// session is no longer done.
void fold_record(FactsSummary& s, const Rec& r) {
  if (!s.started_at && r.ts() != 0) s.started_at = r.ts();
  if (r.get_if<Rec::Assistant>()) {
    ++s.turns;
    s.done.reset();
    s.done_at.reset();
  } else if (const auto* st = r.get_if<Rec::Started>()) {
    if (!s.pid) {
      s.pid = st->pid;
      s.started_ts = st->ts;
    }
  } else if (const auto* d = r.get_if<Rec::Done>()) {
    s.done = d->status;
    s.last_status = d->status;
    s.done_at = d->ts;
  }
}

// A line as the log reader takes it: blank lines are skipped, one that does
// not parse is dropped.
void fold_line(FactsSummary& s, const LogLine& line) {
  if (is_blank(line)) return;
  if (auto rec = parse_rec(line.text)) fold_record(s, *rec);
}

// Every record of the file, no prefix logs followed; unreadable: none. The
// terminated lines are folded into `fold`; the piece after the last one
// counts for this answer only, as a writer may be in the middle of it. The
// fold goes on when the file only grew after it, its bytes before the end
// unchanged; anything else starts from the first byte.
FactsSummary read_summary(const std::filesystem::path& path, SummaryFold& fold) {
  auto st = stat_path(path);
  if (!st || !st->is_regular) {
    fold = {};
    return {};
  }
  if (st->size <= fold.end) fold = {};
  const std::uint64_t from = fold.end - fold.before_end.size();
  auto read = read_file_slice(path, from, static_cast<std::size_t>(st->size - from));
  if (read && !std::string_view(*read).starts_with(fold.before_end)) {
    fold = {};
    read = read_file_slice(path, 0, static_cast<std::size_t>(st->size));
  }
  if (!read) {
    fold = {};
    return {};
  }
  const std::string_view bytes = std::string_view(*read).substr(fold.before_end.size());
  std::vector<LogLine> lines = split_log_lines(bytes);
  FactsSummary answer;
  for (LogLine& line : lines) {
    if (!line.terminated) {
      answer = fold.summary;
      line.valid_utf8 = is_valid_utf8(line.text);
      fold_line(answer, line);
      break;
    }
    if (check_log_line_utf8(line)) fold.unreadable = true;
    if (!fold.unreadable) fold_line(fold.summary, line);
  }
  const std::size_t folded = bytes.rfind('\n') + 1;  // 0 without a line feed
  if (folded > 0) {
    fold.end += folded;
    std::string_view tail = bytes.substr(0, folded);
    if (tail.size() > kFoldCheckBytes) tail.remove_prefix(tail.size() - kFoldCheckBytes);
    fold.before_end.append(tail);
    if (fold.before_end.size() > kFoldCheckBytes) {
      fold.before_end.erase(0, fold.before_end.size() - kFoldCheckBytes);
    }
  }
  if (fold.unreadable) return {};
  if (lines.empty() || lines.back().terminated) answer = fold.summary;
  return answer;
}

SessionFacts compute_facts(const std::filesystem::path& path, bool want_summary,
                           std::optional<SummaryFold>& fold) {
  SessionFacts f;
  std::vector<Rec> head = head_records(path);
  for (const Rec& r : head) {
    if (const auto* m = r.get_if<Rec::Meta>()) {
      if (m->title) offer(f.title, *m->title);
      if (m->surface) offer(f.surface, *m->surface);
      offer(f.parent, m->parent);
      offer(f.model, m->model);
    } else if (r.get_if<Rec::User>() || r.get_if<Rec::Steer>()) {
      f.has_input = true;
    }
  }
  if (!f.has_input) f.has_input = scan_for_input(path);
  if (!f.title) {
    for (const Rec& r : head) {
      const std::string* text = nullptr;
      if (const auto* u = r.get_if<Rec::User>()) text = &u->text;
      if (const auto* s = r.get_if<Rec::Steer>()) text = &s->text;
      if (!text) continue;
      if (auto t = title_from_text(*text)) {
        f.title = std::move(t);
        break;
      }
    }
  }
  if (!f.model) f.model = tail_model(path);
  if (want_summary) {
    SummaryFold next = fold.value_or(SummaryFold{});
    f.summary = read_summary(path, next);
    fold = std::move(next);
  }
  return f;
}

}  // namespace

std::optional<std::string> title_from_text(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::size_t p = pos;
    auto c = decode_utf8(text, p);
    if (c && is_white_space(*c)) {
      pos = p;
      continue;
    }
    // A word runs to the next white space.
    pos = start;
    while (pos < text.size()) {
      std::size_t q = pos;
      auto d = decode_utf8(text, q);
      if (!d) {
        ++pos;
        continue;
      }
      if (is_white_space(*d)) break;
      pos = q;
    }
    words.push_back(text.substr(start, pos - start));
  }
  if (words.empty()) return std::nullopt;
  std::string title;
  for (std::size_t i = 0; i < words.size() && i < kTitleWords; ++i) {
    if (i > 0) title += ' ';
    title += words[i];
    if (count_chars(title) >= kTitleChars) break;
  }
  if (count_chars(title) > kTitleChars) {
    std::size_t cut = 0, n = 0;
    while (cut < title.size() && n < kTitleChars) {
      std::size_t q = cut;
      if (!decode_utf8(title, q)) q = cut + 1;
      cut = q;
      ++n;
    }
    title.resize(cut);
    title += "…";
  } else if (words.size() > kTitleWords) {
    title += "…";
  }
  return title;
}

struct SessionFactsCache::Entries {
  std::mutex mutex;
  std::map<std::filesystem::path, CacheEntry> by_path;  // guarded by mutex
};

SessionFactsCache::SessionFactsCache() : entries_(std::make_unique<Entries>()) {}
SessionFactsCache::~SessionFactsCache() = default;

SessionFacts read_session_facts(const std::filesystem::path& path, bool want_summary,
                                SessionFactsCache* cache) {
  std::optional<SummaryFold> fold;
  if (!cache) return compute_facts(path, want_summary, fold);
  SessionFactsCache::Entries& entries = *cache->entries_;
  const CacheKey key = key_of(path);
  {
    std::lock_guard lock(entries.mutex);
    auto it = entries.by_path.find(path);
    if (it != entries.by_path.end()) {
      if (it->second.key == key && (!want_summary || it->second.facts.summary)) return it->second.facts;
      fold = it->second.fold;
    }
  }
  SessionFacts facts = compute_facts(path, want_summary, fold);
  {
    std::lock_guard lock(entries.mutex);
    entries.by_path.insert_or_assign(path, CacheEntry{key, facts, std::move(fold)});
  }
  return facts;
}

void SessionFactsCache::forget_absent(const std::filesystem::path& sessions_dir,
                                      const std::set<std::filesystem::path>& present) {
  // The directory as a transcript's path names it, whatever separator ends `sessions_dir`.
  const std::filesystem::path dir = (sessions_dir / "x").parent_path();
  std::lock_guard lock(entries_->mutex);
  std::erase_if(entries_->by_path, [&](const auto& entry) {
    return entry.first.parent_path() == dir && !present.contains(entry.first);
  });
}

}  // namespace brelk
