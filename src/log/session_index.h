// The server's table of sessions built from the transcripts on disk. Only
// reads files; keeps no state between calls (the facts cache aside).
#ifndef BRELK_LOG_SESSION_INDEX_H_
#define BRELK_LOG_SESSION_INDEX_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/session_facts.h"
#include "log/session_id.h"
#include "log/session_record.h"

namespace brelk {

struct Config;

// <sessions_dir>/<id>.jsonl for a valid id; existence is not checked.
std::optional<std::filesystem::path> session_log_path(const std::filesystem::path& sessions_dir,
                                                      std::string_view id);

// <sessions_dir>/<id>.jsonl when it is a file (links followed) and the id a
// plain name; the API's narrower form is not asked for.
std::optional<std::filesystem::path> existing_log_path(const std::filesystem::path& sessions_dir,
                                                       std::string_view id);

// A record with state "idle" from the facts and the file's modification time.
Session build_session_record(std::string_view id, const std::filesystem::path& path,
                             const SessionFacts& facts);

// The record's own state without a parent; with one, the child's state:
// running, idle, failed or interrupted.
SessionState indexed_session_state(const std::filesystem::path& mail_dir, const Session& session,
                                   const SessionFacts& facts);

// One session rebuilt from its transcript with detailed facts; none without
// a transcript or without user input in it.
// Transcripts are read through `facts` (read_session_facts) here and below.
std::optional<Session> refresh_session_entry(const Config& config, std::string_view id,
                                             SessionFactsCache* facts = nullptr);

// The quick facts' title, and surface ("local" when none is recorded).
std::optional<std::string> session_title_from_facts(const std::filesystem::path& path,
                                                    SessionFactsCache* facts = nullptr);
std::string session_surface_from_facts(const std::filesystem::path& path,
                                       SessionFactsCache* facts = nullptr);

// Merges the transcripts of sessions_dir into `table` (adding, pruning,
// refreshing) and returns it newest first, ties by id descending.
std::vector<Session> scan_sessions_dir(const Config& config, std::map<std::string, Session> table,
                                       SessionFactsCache* facts = nullptr);

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_INDEX_H_
