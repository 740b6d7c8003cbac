/*
 * Connects the pairing and client routes to their handlers, passing each the parts of the shared
 * state it needs. Start and status work in memory and run as coroutines, while claim, list and
 * revoke touch client files and go through the blocking pool.
 */
#include "surface/pairing_routes.h"

#include "api/routes.h"
#include "config/api_token.h"
#include "platform/env.h"
#include "surface/client_files.h"
#include "surface/pairing.h"
#include "surface/route_binding.h"

namespace brelk {

using boost::asio::awaitable;

namespace {

awaitable<HttpResponse> pair_start(ServerState& state, const RouteRequest&) {
  // The variable is read on each request, so a changed value shows in the next invitation.
  co_return pair_start_handler(state.pairing, env_var("BRELK_SURFACE_URL"));
}

awaitable<HttpResponse> pair_status(ServerState& state, const RouteRequest&) {
  co_return pair_status_handler(state.pairing);
}

// The client files are read and written on the blocking pool.
HttpResponse pair_claim(ServerState& state, const RouteRequest& r) {
  return pair_claim_handler(state.pairing, *state.clients, data_path(state.config.loaded()), r.http);
}

HttpResponse list_clients(ServerState& state, const RouteRequest&) {
  return list_clients_handler(*state.clients, data_path(state.config.loaded()));
}

HttpResponse revoke_client(ServerState& state, const RouteRequest& r) {
  return revoke_client_handler(*state.clients, data_path(state.config.loaded()), r.param("id"));
}

}  // namespace

// Claim alone is opened to unauthenticated callers, because a device has no token until it has
// claimed one. The other entries keep the default route options.
std::vector<RouteSpec> pairing_routes(const std::shared_ptr<ServerState>& state) {
  return {
      {"POST", route::kPairStart, with_state(state, pair_start)},
      {"GET", route::kPairStatus, with_state(state, pair_status)},
      {"POST", route::kPairClaim, on_blocking_pool(state, pair_claim),
       RouteOptions{.authenticated = false}},
      {"GET", route::kClients, on_blocking_pool(state, list_clients)},
      {"DELETE", route::kClient, on_blocking_pool(state, revoke_client)},
  };
}

}  // namespace brelk
