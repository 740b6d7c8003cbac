// The post-run review hook: after a successful terminal run, a session that
// has reached `review_min_turns` turns is reviewed by a detached
// `brelk review --session <id>` whose output goes to
// <sessions_dir>/<id>-review.log. The child is never waited for.
#ifndef BRELK_RUNTIME_REVIEW_LAUNCH_H_
#define BRELK_RUNTIME_REVIEW_LAUNCH_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"
#include "log/rec.h"

namespace brelk {

// The `review` record that marks session `session_id` as reviewed after
// `turns` turns, stamped now.
Rec review_session_id_and_title(const std::string& session_id, std::uint64_t turns);

// What a background review child is started as: the program and the
// configuration file it is handed through BRELK_CONFIG.
struct ReviewLauncher {
  std::filesystem::path exe;
  std::filesystem::path config_file;
};

// The running executable and config_file_path().
Result<ReviewLauncher> current_review_launcher();

// "<sessions_dir>/<id>-review.log".
std::filesystem::path review_log_path(const std::filesystem::path& sessions_dir,
                                      const std::string& session_id);

// Truncates the review log and starts `<exe> review --session <id>`
// detached (a session of its own, stdin on /dev/null, stdout and stderr on
// the log) with this process's environment plus BRELK_CONFIG; prints
// "[brelk] ревью {id}: pid {pid}, лог {log}" to `err` and returns the pid.
Result<int> spawn_review_process(const ReviewLauncher& launcher,
                                 const std::filesystem::path& sessions_dir,
                                 const std::string& session_id, std::ostream& err);

// What the review decision reads of a session's own transcript (prefixes
// not expanded): whether its newest user message came from a review or an
// improvement run, and its assistant records.
struct ReviewCandidate {
  bool review_session = false;
  std::uint64_t turns = 0;
};
ReviewCandidate review_candidate(std::span<const Rec> records);

// With at least `review_min_turns` turns it prints
// "[brelk] {n} ходов ≥ {min} — ревью в фоне" and starts the review. A
// session whose newest user message came from a review or an improvement
// run starts nothing, so reviews never chain on themselves. The launcher is
// only asked for when a review starts. Returns the child's pid, if any.
Result<std::optional<int>> maybe_spawn_review(const Config& config, const std::string& session_id,
                                              const ReviewCandidate& candidate,
                                              const std::function<Result<ReviewLauncher>()>& launcher,
                                              std::ostream& err);
// The same for the session's transcript as it is on disk.
Result<std::optional<int>> maybe_spawn_review(const Config& config, const std::string& session_id,
                                              const std::function<Result<ReviewLauncher>()>& launcher,
                                              std::ostream& err);
// The hooks a terminal run awaits: the running executable, notices to `err`.
boost::asio::awaitable<Status> maybe_spawn_review(const Config& config, std::string session_id,
                                                  std::ostream& err);
boost::asio::awaitable<Status> maybe_spawn_review(const Config& config, std::string session_id,
                                                  ReviewCandidate candidate, std::ostream& err);

}  // namespace brelk

#endif  // BRELK_RUNTIME_REVIEW_LAUNCH_H_
