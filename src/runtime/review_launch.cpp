/*
 * Decides whether a session's log calls for a background review and, if so, starts one as a
 * detached process. Control runs from the awaitable hooks into the synchronous maybe_spawn_review,
 * which weighs a ReviewCandidate against the configured minimum, asks for a launcher and hands it
 * to spawn_review_process. The candidate either comes from the caller or is computed from the
 * transcript on disk. Failures travel back in the returned Result or Status, while notices go to
 * the given stream.
 */
#include "runtime/review_launch.h"

#include <ostream>

#include <fmt/format.h>

#include "base/time.h"
#include "config/locations.h"
#include "log/log_read.h"
#include "log/session_paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_info.h"
#include "platform/spawn.h"

namespace brelk {

namespace {}  // namespace

Rec review_session_id_and_title(const std::string& session_id, std::uint64_t turns) {
  return Rec::Review{.ts = unix_now(),
                     .review_id = review_session_id(session_id),
                     .turns = turns,
                     .text = review_summary_text(turns)};
}

Result<ReviewLauncher> current_review_launcher() {
  auto exe = current_exe_path();
  if (!exe) return exe.take_error();
  return ReviewLauncher{.exe = std::move(*exe), .config_file = config_file_path()};
}

std::filesystem::path review_log_path(const std::filesystem::path& sessions_dir,
                                      const std::string& session_id) {
  return sessions_dir / fmt::format("{}-review.log", session_id);
}

Result<int> spawn_review_process(const ReviewLauncher& launcher,
                                 const std::filesystem::path& sessions_dir,
                                 const std::string& session_id, std::ostream& err) {
  const std::filesystem::path log = review_log_path(sessions_dir, session_id);
  // Truncated here: the child appends, and each background review of a
  // session starts its log afresh.
  if (auto st = write_file(log, "", kPrivateFileMode); !st) return st.take_error();
  SpawnRequest request;
  request.program = launcher.exe;
  request.argv0 = launcher.exe.string();
  request.args = {"review", "--session", session_id};
  // BRELK_CONFIG is skipped in the copy so that the entry appended after the loop is the only one.
  // With two entries of the same name, which one the child sees would depend on how it looks the
  // name up.
  for (auto& [name, value] : environment_snapshot()) {
    if (name != "BRELK_CONFIG") request.env.emplace_back(std::move(name), std::move(value));
  }
  request.env.emplace_back("BRELK_CONFIG", launcher.config_file.string());
  auto pid = spawn_detached(request, log);
  if (!pid) return pid.take_error();
  err << fmt::format("[brelk] ревью {}: pid {}, лог {}\n", session_id, *pid, log.string()) << std::flush;
  return *pid;
}

ReviewCandidate review_candidate(std::span<const Rec> records) {
  ReviewCandidate candidate;
  // Only the newest user record decides: the walk stops there, so an older review message followed
  // by an ordinary one leaves the session reviewable. With no user record at all the flag stays
  // false.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (const auto* user = it->get_if<Rec::User>()) {
      candidate.review_session = user->source == "review" || user->source == "improve";
      break;
    }
  }
  // Turns are counted over the whole span, not from the newest user message: user, assistant,
  // assistant, user, assistant gives 3.
  for (const Rec& r : records) {
    if (r.is<Rec::Assistant>()) ++candidate.turns;
  }
  return candidate;
}

Result<std::optional<int>> maybe_spawn_review(const Config& config, const std::string& session_id,
                                              const ReviewCandidate& candidate,
                                              const std::function<Result<ReviewLauncher>()>& launcher,
                                              std::ostream& err) {
  // Tested before the count, because a minimum of 0 lets any session past the threshold.
  if (candidate.review_session) return std::optional<int>();
  const std::uint64_t n = candidate.turns;
  // Reaching the minimum is enough: with a minimum of 2, 1 turn returns here and 2 turns go on.
  // The empty optional is a success that started nothing, distinct from an error.
  if (n < config.review_min_turns) return std::optional<int>();
  err << fmt::format("[brelk] {} ходов ≥ {} — ревью в фоне\n", n, config.review_min_turns) << std::flush;
  auto chosen = launcher();
  if (!chosen) return chosen.take_error();
  auto pid = spawn_review_process(*chosen, config.sessions_dir, session_id, err);
  if (!pid) return pid.take_error();
  return std::optional<int>(*pid);
}

Result<std::optional<int>> maybe_spawn_review(const Config& config, const std::string& session_id,
                                              const std::function<Result<ReviewLauncher>()>& launcher,
                                              std::ostream& err) {
  const std::filesystem::path sessions_dir = config.sessions_dir;
  auto records = read_log_lines(transcript_path(sessions_dir, session_id), err);
  if (!records) return records.take_error();
  return maybe_spawn_review(config, session_id, review_candidate(*records), launcher, err);
}

// The session id is taken by value so that the coroutine frame owns it; config and err are
// references and must outlive the await. The body never suspends, so the launch runs to its end on
// the thread that resumes it.
boost::asio::awaitable<Status> maybe_spawn_review(const Config& config, std::string session_id,
                                                  std::ostream& err) {
  auto r = maybe_spawn_review(config, session_id, current_review_launcher, err);
  if (!r) co_return r.take_error();
  co_return Status();
}

boost::asio::awaitable<Status> maybe_spawn_review(const Config& config, std::string session_id,
                                                  ReviewCandidate candidate, std::ostream& err) {
  auto r = maybe_spawn_review(config, session_id, candidate, current_review_launcher, err);
  if (!r) co_return r.take_error();
  co_return Status();
}

}  // namespace brelk
