/*
 * Chooses the session for a command from its options and from the transcripts on disk.
 * resolve_session_id only names one, while open_run_session also opens it and takes a separate
 * creating path when the session must be new. Both rely on newest_transcript_id, which treats an
 * unreadable directory like one without transcripts.
 */
#include "cli/session_choice.h"

#include <optional>

#include "base/time.h"
#include "log/session_id.h"
#include "log/session_paths.h"
#include "platform/process_info.h"

namespace brelk {

std::string make_cli_session_id(std::uint64_t unix_seconds, std::uint32_t pid) {
  return make_session_id(unix_seconds, pid);
}

std::string new_cli_session_id() { return make_cli_session_id(unix_now(), current_pid()); }

namespace {

// The newest "<id>.jsonl" entry; the first one met wins a tie.
std::optional<std::string> newest_transcript_id(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  std::filesystem::file_time_type best_time;
  for (; it != end; it.increment(ec)) {
    // A failed step ends the walk but keeps the best transcript found so far.
    if (ec) break;
    const std::string name = it->path().filename().string();
    const auto id = transcript_id_of(name);
    if (!id) continue;
    std::error_code time_ec;
    auto t = it->last_write_time(time_ec);
    // A file whose time cannot be read, for example one deleted during the walk, is passed over
    // and does not end the search.
    if (time_ec) continue;
    if (!best || t > best_time) {
      best = std::string(*id);
      best_time = t;
    }
  }
  return best;
}

}  // namespace

std::string resolve_session_id(const std::filesystem::path& sessions_dir, const OptionMap& options) {
  // The given id is returned as typed, with no check that such a transcript exists.
  if (auto it = options.find("session"); it != options.end()) return it->second;
  if (options.count("new")) return new_free_session_id(sessions_dir, "");
  if (auto id = newest_transcript_id(sessions_dir)) return *id;
  return new_cli_session_id();
}

Result<std::unique_ptr<SessionLog>> open_run_session(const std::filesystem::path& sessions_dir,
                                                     const OptionMap& options,
                                                     const std::string& parent) {
  // A named session is opened under that name even when --new is given too, which matches the
  // order in resolve_session_id.
  const bool named = options.count("session") > 0;
  if (!named && (options.count("new") || !newest_transcript_id(sessions_dir))) {
    return create_session_log(sessions_dir, "", parent, std::nullopt);
  }
  return open_session_log(sessions_dir, resolve_session_id(sessions_dir, options), parent, std::nullopt);
}

}  // namespace brelk
