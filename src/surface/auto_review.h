// The self-review of an API session that stays quiet after a successful
// run: after the idle time, when no other run started meanwhile, the
// session is idle and it has gained enough turns since its last review, the
// review count is recorded, a review marker goes into its transcript and a
// background `review --session <id>` starts; its clients hear of it through
// notices. The server reaps the review child by its pid.
#ifndef BRELK_SURFACE_AUTO_REVIEW_H_
#define BRELK_SURFACE_AUTO_REVIEW_H_

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "surface/server_state.h"

namespace brelk {

boost::asio::awaitable<void> auto_review_task(std::shared_ptr<ServerState> state, std::string session_id,
                                              std::uint64_t idle_seconds, std::uint64_t min_turns);

// Whether a session with `turns` turns, last reviewed at `last`, is due:
// at least `min_turns` turns, and at least that many more than at the last
// review (0 minimum turns: never).
bool review_due(std::uint64_t turns, std::int64_t last, std::uint64_t min_turns);

}  // namespace brelk

#endif  // BRELK_SURFACE_AUTO_REVIEW_H_
