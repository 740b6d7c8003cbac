/*
 * Finds the children of a session and works out the state of each. Ids come from the parent's
 * "children" directory, and collect_children adds the sessions whose logs name that parent.
 * states_of then reads the facts of each id's log and hands the last status and the started run to
 * child_state, which turns to the process-id file only when the log gives it neither. Both the
 * started run and the process-id file end in the same probe of a live process. The last functions
 * are separate: they pick a session's final answer out of its records.
 */
#include "log/children.h"

#include <charconv>
#include <set>

#include "config/config.h"
#include "log/log_read.h"
#include "log/session_facts.h"
#include "log/session_id.h"
#include "log/session_paths.h"

#include "base/unicode.h"
#include "platform/directory.h"
#include "platform/file_slice.h"
#include "platform/fs.h"
#include "platform/process_probe.h"

namespace brelk {

namespace {

// The start time read back from the system is coarse (boot time in whole
// seconds plus clock ticks) and the recorded times are truncated seconds.
constexpr std::uint64_t kStartSlackSeconds = 10;

}  // namespace

// std::from_chars accepts neither leading white space nor a plus sign, so both are taken off
// first. Only one sign is removed and nothing is trimmed after it, so "++5" and "+ 5" fail the
// digit check below.
std::optional<std::uint32_t> parse_child_pid(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow is refused, not wrapped: 4294967295 is the largest number accepted, and 4294967296
  // comes back as an out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<RecordedPid> read_child_pid_file(const std::filesystem::path& mail_dir,
                                               std::string_view parent, std::string_view child) {
  auto path = child_pid_file_path(mail_dir, parent, child);
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  auto pid = parse_child_pid(*text);
  if (!pid) return std::nullopt;
  RecordedPid recorded{*pid, std::nullopt};
  // A negative time would turn into a huge unsigned one, so it is left out. The pid is still
  // returned then, and its process is judged without a start-time comparison.
  if (auto st = stat_path(path); st && st->mtime_ns >= 0) {
    recorded.written_at = static_cast<std::uint64_t>(st->mtime_ns / 1000000000);
  }
  return recorded;
}

std::string_view child_state_word(const ChildState& state) {
  switch (state.kind) {
    case ChildState::Kind::kRunning:
      return "работает";
    case ChildState::Kind::kFinished:
      return "готов";
    case ChildState::Kind::kFailed:
      return "неудача";
    case ChildState::Kind::kKilled:
      return "убит";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on that path
  // too.
  return "убит";
}

std::filesystem::path child_pid_file_path(const std::filesystem::path& mail_dir, std::string_view parent,
                                          std::string_view child) {
  return mail_dir / std::string(parent) / "children" / std::string(child);
}

Status write_child_pid_file(const std::filesystem::path& mail_dir, std::string_view parent,
                            std::string_view child, std::uint32_t pid) {
  // Both ids become parts of a path, so they are checked before the directory is made; a refused
  // id creates nothing.
  if (auto plain = check_session_id(parent); !plain) return plain;
  if (auto plain = check_session_id(child); !plain) return plain;
  if (auto st = make_private_directories(mail_dir / std::string(parent) / "children"); !st) return st;
  return write_file(child_pid_file_path(mail_dir, parent, child), std::to_string(pid), kPrivateFileMode);
}

// The start time is compared only when both times are known; otherwise being alive is enough. For
// a pid recorded at second 1000, a process started at 1010 still counts as the same one, while one
// started at 1011 does not.
bool recorded_process_alive(std::uint32_t pid, std::optional<std::uint64_t> recorded_at) {
  auto live = probe_process(pid);
  if (!live) return false;
  // A process that started after the id was recorded took over a freed id.
  if (live->started_at && recorded_at && *live->started_at > *recorded_at + kStartSlackSeconds) {
    return false;
  }
  return true;
}

ChildState child_state(const std::filesystem::path& mail_dir, std::string_view parent,
                       std::string_view child, const std::optional<std::string>& last_status,
                       const std::optional<StartedRun>& started) {
  // The status is looked at before any process, so a child with a last status is never reported as
  // running, even while its process lives on.
  if (last_status) {
    if (*last_status == "ok") return {ChildState::Kind::kFinished, ""};
    return {ChildState::Kind::kFailed, *last_status};
  }
  bool alive = false;
  if (started) {
    // A ts of 0 says nothing about when the run began.
    std::optional<std::uint64_t> at;
    // Passed on as a real time, 0 would make every process started after second 10 look like a
    // reused pid, and a live child would count as killed.
    if (started->ts != 0) at = started->ts;
    alive = recorded_process_alive(started->pid, at);
  } else {
    // Read only when there is no started run. A started run whose process is dead does not fall
    // back to this file.
    if (auto recorded = read_child_pid_file(mail_dir, parent, child)) {
      alive = recorded_process_alive(recorded->pid, recorded->written_at);
    }
  }
  return {alive ? ChildState::Kind::kRunning : ChildState::Kind::kKilled, ""};
}

namespace {

// The set drops duplicates and yields the ids in byte order, which the callers' results rely on. A
// directory that cannot be listed gives an empty set, and names that are not valid UTF-8 are
// passed over.
std::set<std::string> registered_ids(const std::filesystem::path& mail_dir, std::string_view session) {
  std::set<std::string> ids;
  if (auto names = list_directory(mail_dir / std::string(session) / "children")) {
    for (auto& name : *names) {
      if (is_valid_utf8(name)) ids.insert(std::move(name));
    }
  }
  return ids;
}

std::vector<std::pair<std::string, ChildState>> states_of(const Config& config, std::string_view session,
                                                          const std::set<std::string>& ids,
                                                          SessionFactsCache* cache) {
  const std::filesystem::path mail_dir = config.mail_dir;
  const std::filesystem::path sessions_dir = config.sessions_dir;
  std::vector<std::pair<std::string, ChildState>> out;
  for (const std::string& id : ids) {
    SessionFacts facts = read_session_facts(transcript_path(sessions_dir, id), true, cache);
    std::optional<std::string> status;
    std::optional<StartedRun> started;
    // Without a summary both values stay empty, and child_state decides from the process-id file
    // alone. A started time that is absent becomes 0, which child_state takes as unknown.
    if (facts.summary) {
      status = facts.summary->last_status;
      if (facts.summary->pid) {
        started = StartedRun{*facts.summary->pid, facts.summary->started_ts.value_or(0)};
      }
    }
    out.emplace_back(id, child_state(mail_dir, session, id, status, started));
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, ChildState>> collect_children(const Config& config,
                                                                 std::string_view session,
                                                                 SessionFactsCache* cache) {
  const std::filesystem::path sessions_dir = config.sessions_dir;
  std::set<std::string> ids = registered_ids(config.mail_dir, session);
  for (const std::string& id : list_session_ids(sessions_dir)) {
    // An id already registered needs no proof of its parent, so its log is not opened here.
    if (ids.count(id)) continue;
    auto records = parse_log_records(transcript_path(sessions_dir, id), 3);
    if (!records) continue;
    for (const Rec& r : *records) {
      if (const auto* m = r.get_if<Rec::Meta>()) {
        // Only the blank check trims; the comparison is exact, so a parent of "1-1 " does not
        // match session "1-1". The break ends the search at the first `meta` record whether it
        // matched or not.
        if (!trim(m->parent).empty() && m->parent == session) ids.insert(id);
        break;
      }
    }
  }
  return states_of(config, session, ids, cache);
}

// Uses the same states_of as collect_children, so a child found by both gets its state by the same
// rules. A session known only by the parent in its log is not returned.
std::vector<std::pair<std::string, ChildState>> registered_children(const Config& config,
                                                                    std::string_view session,
                                                                    SessionFactsCache* cache) {
  return states_of(config, session, registered_ids(config.mail_dir, session), cache);
}

std::optional<std::string> final_assistant_text(const std::filesystem::path& sessions_dir,
                                                std::string_view id, std::ostream& notices) {
  auto records = read_log_lines(transcript_path(sessions_dir, id), notices);
  if (!records) return std::nullopt;
  return final_assistant_text(*records);
}

std::optional<std::string> final_assistant_text(std::span<const Rec> records) {
  // Going backwards makes the first match the last answer. Trimming serves only the blank test;
  // the text is returned as recorded.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto* a = it->get_if<Rec::Assistant>();
    if (a && a->tool_calls.empty() && a->text && !trim(*a->text).empty()) return *a->text;
  }
  return std::nullopt;
}

}  // namespace brelk
