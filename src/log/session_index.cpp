/*
 * Turns transcripts on disk into session records, either one at a time or as a merged listing.
 * Each path starts from an id, resolves it to a regular file, reads facts through the optional
 * cache and fills a record from them. Facts come in a quick and a detailed reading; the detailed
 * one is kept for single refreshes and for child sessions, whose state is worked out from their
 * last status, recorded process and mail directory. A transcript without user input yields no
 * record.
 */
#include "log/session_index.h"

#include <filesystem>
#include <set>

#include "config/config.h"
#include "log/children.h"
#include "log/log_read.h"
#include "log/session_facts.h"
#include "log/session_paths.h"
#include "platform/file_slice.h"

namespace brelk {

namespace {

SessionState session_state_of_child(const ChildState& state) {
  switch (state.kind) {
    case ChildState::Kind::kRunning:
      return SessionState::kRunning;
    case ChildState::Kind::kFinished:
      return SessionState::kIdle;
    case ChildState::Kind::kFailed:
      return SessionState::kFailed;
    case ChildState::Kind::kKilled:
      return SessionState::kInterrupted;
  }
  // Reached only if `kind` holds none of the four values above.
  return SessionState::kInterrupted;
}

}  // namespace

std::optional<std::filesystem::path> session_log_path(const std::filesystem::path& sessions_dir,
                                                      std::string_view id) {
  if (!is_valid_session_id(id)) return std::nullopt;
  return transcript_path(sessions_dir, id);
}

std::optional<std::filesystem::path> existing_log_path(const std::filesystem::path& sessions_dir,
                                                       std::string_view id) {
  if (!is_plain_session_id(id)) return std::nullopt;
  auto path = transcript_path(sessions_dir, id);
  auto st = stat_path(path);
  // A directory that happens to be named like a transcript is turned away here.
  if (!st || !st->is_regular) return std::nullopt;
  return path;
}

Session build_session_record(std::string_view id, const std::filesystem::path& path,
                             const SessionFacts& facts) {
  Session s;
  s.id = std::string(id);
  s.state = SessionState::kIdle;
  s.surface = facts.surface.value_or("local");
  // The old name is replaced in records only; session_surface_from_facts still returns "legacy" as
  // recorded.
  if (s.surface == "legacy") s.surface = "local";
  s.title = facts.title;
  s.parent = facts.parent;
  s.model = facts.model;
  // A time before 1970 leaves updated_at unset, since the cast to unsigned would turn it into a
  // huge number. The division drops the fraction: 1700000000.999999999 s becomes 1700000000.
  if (auto st = stat_path(path); st && st->mtime_ns >= 0) {
    s.updated_at = static_cast<std::uint64_t>(st->mtime_ns / 1000000000);
  }
  // Without a summary the turns, the outcome and both times stay unset, which scan_sessions_dir
  // then copies over older values.
  if (facts.summary) {
    s.started_at = facts.summary->started_at;
    s.done_at = facts.summary->done_at;
    s.turns = facts.summary->turns;
    s.done = facts.summary->done;
  }
  return s;
}

SessionState indexed_session_state(const std::filesystem::path& mail_dir, const Session& session,
                                   const SessionFacts& facts) {
  if (!session.parent) return session.state;
  std::optional<std::string> last_status;
  std::optional<StartedRun> started;
  if (facts.summary) {
    last_status = facts.summary->last_status;
    // A start is passed on only with a pid; a missing start time becomes 0.
    if (facts.summary->pid) {
      started = StartedRun{*facts.summary->pid, facts.summary->started_ts.value_or(0)};
    }
  }
  return session_state_of_child(
      child_state(mail_dir, *session.parent, session.id, last_status, started));
}

// Transcripts are read from sessions_dir itself, the same directory that
// the per-request routes use, whatever it is named.
std::optional<Session> refresh_session_entry(const Config& config, std::string_view id,
                                             SessionFactsCache* cache) {
  auto path = existing_log_path(config.sessions_dir, id);
  if (!path) return std::nullopt;
  // The quick reading settles whether there is any input, so a transcript without it never costs a
  // detailed one.
  if (!read_session_facts(*path, false, cache).has_input) return std::nullopt;
  SessionFacts facts = read_session_facts(*path, true, cache);
  Session s = build_session_record(id, *path, facts);
  if (s.parent) s.state = indexed_session_state(config.mail_dir, s, facts);
  return s;
}

std::optional<std::string> session_title_from_facts(const std::filesystem::path& path,
                                                    SessionFactsCache* cache) {
  return read_session_facts(path, false, cache).title;
}

std::string session_surface_from_facts(const std::filesystem::path& path, SessionFactsCache* cache) {
  return read_session_facts(path, false, cache).surface.value_or("local");
}

// Works in two passes: the first adds records for transcripts that `table` lacks, the second
// refreshes every entry and copies out those that still have a transcript with input. Pruning is
// simply not being copied. `table` is taken by value, so its entries can be moved from.
std::vector<Session> scan_sessions_dir(const Config& config, std::map<std::string, Session> table,
                                       SessionFactsCache* cache) {
  const std::filesystem::path dir = config.sessions_dir;
  const std::filesystem::path mail_dir = config.mail_dir;

  const std::vector<std::string> ids = list_session_ids(dir);
  std::set<std::filesystem::path> present;
  // Every listed id counts as present, even one the API's form refuses, because the cache may hold
  // facts for those transcripts too.
  for (const std::string& id : ids) present.insert(transcript_path(dir, id));
  // Transcripts deleted since the last listing take their cached facts with them.
  if (cache) cache->forget_absent(dir, present);
  for (const std::string& id : ids) {
    // Ids already in the table are left to the second pass. The narrower form keeps names like
    // "10-4-review" out of the listing.
    if (!is_valid_session_id(id) || table.count(id)) continue;
    auto path = existing_log_path(dir, id);
    if (!path) continue;
    SessionFacts facts = read_session_facts(*path, false, cache);
    if (!facts.has_input) continue;
    // A child's state depends on the summary, so its facts are read again in detail; other
    // sessions make do with the quick ones.
    if (facts.parent) facts = read_session_facts(*path, true, cache);
    Session s = build_session_record(id, *path, facts);
    s.state = indexed_session_state(mail_dir, s, facts);
    table.emplace(id, std::move(s));
  }

  std::vector<Session> out;
  for (auto& [id, entry] : table) {
    auto path = existing_log_path(dir, id);
    if (!path) continue;
    SessionFacts quick = read_session_facts(*path, false, cache);
    if (!quick.has_input) continue;
    // Either source may know the parent: the stored entry or the transcript.
    bool detail = entry.parent.has_value() || quick.parent.has_value();
    SessionFacts facts = detail ? read_session_facts(*path, true, cache) : quick;
    Session fresh = build_session_record(id, *path, facts);
    entry.surface = fresh.surface;
    // A stored title wins over the transcript's. Parent and model are replaced only when the
    // transcript names them, while the fields below are overwritten even with nothing, so a stale
    // turn count doesn't survive.
    if (!entry.title) entry.title = fresh.title;
    if (fresh.parent) entry.parent = fresh.parent;
    if (fresh.model) entry.model = fresh.model;
    entry.updated_at = fresh.updated_at;
    entry.turns = fresh.turns;
    entry.started_at = fresh.started_at;
    entry.done_at = fresh.done_at;
    entry.done = fresh.done;
    // Uses the merged parent, which may come from the table alone. An entry without a parent keeps
    // the state it had in the table.
    if (entry.parent) entry.state = indexed_session_state(mail_dir, entry, facts);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const Session& a, const Session& b) {
    // Records without a time count as 0 and go last. The tie-break compares ids as text, so "9-1"
    // comes before "10-1".
    std::uint64_t ta = a.updated_at.value_or(0), tb = b.updated_at.value_or(0);
    if (ta != tb) return ta > tb;
    return a.id > b.id;
  });
  return out;
}

}  // namespace brelk
