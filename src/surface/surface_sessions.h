// The session routes: create (idempotent by command id), look up, list and
// delete. Sessions live in three places that these handlers keep in step:
// the transcripts in the sessions directory, the server's memory and the
// SQLite store.
#ifndef BRELK_SURFACE_SURFACE_SESSIONS_H_
#define BRELK_SURFACE_SURFACE_SESSIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "log/session_record.h"
#include "surface/server_state.h"

namespace brelk {

// The body of a create: budgets of 0 are kept as none.
struct CreateSession {
  std::string command_id;
  std::string surface;
  std::optional<std::uint64_t> context_budget;
  std::optional<std::uint64_t> context_target;
};

// What the command recorded under the create's id says of it: nothing yet, the answer given to
// the same request before, or a refusal for a command id used otherwise.
struct IdempotencyCheck {
  enum class Kind { kNotFound, kStored, kConflict } kind = Kind::kNotFound;
  boost::json::value stored;  // kStored: the payload without its request surface
};
IdempotencyCheck check_create_idempotency(const std::optional<boost::json::value>& recorded,
                                          const CreateSession& request);

// An idle session with no run.
Session new_session_runtime(std::string id, std::string surface);

// 200 with the session's JSON in declaration order.
HttpResponse session_reply(const Session& session, unsigned status = 200);

boost::asio::awaitable<HttpResponse> get_session_handler(ServerState& state, const RouteRequest& r);
boost::asio::awaitable<HttpResponse> list_sessions_handler(ServerState& state, const RouteRequest& r);
boost::asio::awaitable<HttpResponse> delete_session_handler(ServerState& state, const RouteRequest& r);

// POST and GET /v1/sessions, GET and DELETE /v1/sessions/{id}.
std::vector<RouteSpec> session_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_SESSIONS_H_
