// GET /v1/sessions/{id}/context: how large the session's context would be
// if the model were called now, split by kind, and the token limit that
// applies. The same projection and estimator the agent uses, calibrated by
// the token counts the provider reported for the session's earlier calls.
// Nothing is kept between reports and nothing is changed.
#ifndef BRELK_SURFACE_CONTEXT_ROUTE_H_
#define BRELK_SURFACE_CONTEXT_ROUTE_H_

#include <cstdint>
#include <filesystem>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "config/config.h"
#include "http/router.h"
#include "log/rec.h"
#include "surface/server_state.h"

namespace brelk {

// Token values are calibrated; the two counts are not.
struct ContextStats {
  std::uint64_t total = 0;
  std::uint64_t system = 0;
  std::uint64_t messages = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_results = 0;
  std::uint64_t images = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t tool_calls_count = 0;
  double factor = 1.0;
  bool operator==(const ContextStats&) const = default;
};

// The breakdown of the transcript at `path` (its prefix not followed); the
// reader's error when it cannot be read. Images come through `images`
// (none: read afresh). Blocking.
Result<ContextStats> context_stats_task(const std::filesystem::path& path, const Config& config,
                                        AttachmentImageCache* images = nullptr);

boost::asio::awaitable<HttpResponse> context_usage_handler(ServerState& state,
                                                           const RouteRequest& request);

std::vector<RouteSpec> context_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_CONTEXT_ROUTE_H_
