#include "surface/pairing_routes.h"

#include "api/routes.h"
#include "async/blocking.h"
#include "config/api_token.h"
#include "platform/env.h"
#include "surface/client_files.h"
#include "surface/pairing.h"

namespace brelk {

using boost::asio::awaitable;

void add_pairing_routes(Router& router, std::shared_ptr<ServerState> state) {
  router.add("POST", route::kPairStart, [state](const RouteRequest&) -> awaitable<HttpResponse> {
    co_return pair_start_handler(state->pairing, env_var("BRELK_SURFACE_URL"));
  });
  router.add("GET", route::kPairStatus, [state](const RouteRequest&) -> awaitable<HttpResponse> {
    co_return pair_status_handler(state->pairing);
  });
  // The client file is written on the blocking pool.
  router.add(
      "POST", route::kPairClaim,
      [state](const RouteRequest& r) -> awaitable<HttpResponse> {
        co_return co_await run_blocking(state->blocking.get(), [&state, &r] {
          return pair_claim_handler(state->pairing, *state->clients, data_path(state->config),
                                    r.http);
        });
      },
      RouteOptions{.authenticated = false});
  router.add("GET", route::kClients, [state](const RouteRequest&) -> awaitable<HttpResponse> {
    co_return co_await run_blocking(state->blocking.get(), [&state] {
      return list_clients_handler(*state->clients, data_path(state->config));
    });
  });
  router.add("DELETE", route::kClient, [state](const RouteRequest& r) -> awaitable<HttpResponse> {
    co_return co_await run_blocking(state->blocking.get(), [&state, &r] {
      return revoke_client_handler(*state->clients, data_path(state->config), r.param("id"));
    });
  });
}

}  // namespace brelk
