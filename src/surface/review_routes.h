// GET /v1/reviews: the review transcripts "<id>-review.jsonl" of the
// sessions directory, newest first, each with the reviewed session, a time,
// the review's end status and the start of its final answer. Every request
// scans the directory again on the blocking pool.
#ifndef BRELK_SURFACE_REVIEW_ROUTES_H_
#define BRELK_SURFACE_REVIEW_ROUTES_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// Final answers longer than this many characters are clipped, "…" appended.
inline constexpr std::size_t kReviewSummaryChars = 300;

struct ReviewEntry {
  std::string id;       // the review session: "<id>-review"
  std::string session;  // the reviewed session
  std::uint64_t ts = 0;
  std::string status;  // of the last `done` record, else "running"
  std::string summary;

  boost::json::object to_json() const;
};

// The entry for one directory entry, or none when the name is not
// "<valid session id>-review.jsonl".
std::optional<ReviewEntry> review_entry_from_log(const std::filesystem::path& sessions_dir,
                                                 std::string_view file_name);

// Every review of the directory, newest first, equal times by id.
std::vector<ReviewEntry> review_list(const std::filesystem::path& sessions_dir);

std::vector<RouteSpec> review_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_REVIEW_ROUTES_H_
