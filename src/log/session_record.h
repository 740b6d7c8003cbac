// The API's record of one session, as the session index fills it from
// transcripts. Fields in the order the API writes them.
#ifndef BRELK_LOG_SESSION_RECORD_H_
#define BRELK_LOG_SESSION_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>

namespace brelk {

struct Session {
  std::string id;
  std::string surface;
  std::optional<std::string> title;
  std::optional<std::uint64_t> updated_at;
  std::optional<std::string> parent;
  std::optional<std::string> model;
  // "idle", "running", "stopping", "interrupted", "error", or "failed" for
  // a sub-agent whose last run did not end "ok".
  std::string state = "idle";
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
  std::optional<std::uint64_t> turns;
  std::optional<std::string> done;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> done_at;
  bool operator==(const Session&) const = default;
};

}  // namespace brelk

#endif  // BRELK_LOG_SESSION_RECORD_H_
