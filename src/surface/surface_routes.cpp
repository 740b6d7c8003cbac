#include "surface/surface_routes.h"

#include "api/routes.h"
#include "async/blocking.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "surface/approvals.h"
#include "surface/attachment_routes.h"
#include "surface/context_route.h"
#include "surface/event_streams.h"
#include "surface/history_routes.h"
#include "surface/ingest_route.h"
#include "surface/message_routes.h"
#include "surface/pairing_routes.h"
#include "surface/provider_routes.h"
#include "surface/review_routes.h"
#include "surface/search_route.h"
#include "surface/stop_route.h"
#include "surface/surface_sessions.h"
#include "surface/surface_settings.h"
#include "surface/ticket_routes.h"
#include "surface/tool_routes.h"

namespace brelk {

namespace {

using boost::asio::awaitable;

// A handler of the configuration services, bound to the server's
// configuration; it reads and writes config.toml, so it runs on the
// blocking pool.
template <class F>
RouteHandler with_config(std::shared_ptr<ServerState> state, F f) {
  return [state = std::move(state), f](const RouteRequest& r) -> awaitable<HttpResponse> {
    co_return co_await run_blocking(state->blocking.get(), [&state, &r, f] {
      if constexpr (std::is_invocable_v<F, const Config&>) {
        return f(state->config);
      } else {
        return f(state->config, r.http);
      }
    });
  };
}

// A session handler bound to the server's state.
RouteHandler with_state(std::shared_ptr<ServerState> state,
                        awaitable<HttpResponse> (*f)(ServerState&, const RouteRequest&)) {
  return [state = std::move(state), f](const RouteRequest& r) -> awaitable<HttpResponse> {
    co_return co_await f(*state, r);
  };
}

}  // namespace

std::optional<WebRoot> find_web_root() {
  return WebRoot::resolve(env_var("BRELK_WEB_DIR"), current_exe_file());
}

std::shared_ptr<const Router> build_router(std::shared_ptr<ServerState> state,
                                           std::string api_token, std::optional<WebRoot> web) {
  auto router = std::make_shared<Router>(AuthContext{std::move(api_token), state->clients},
                                         std::move(web));
  router->add("GET", route::kModel, with_config(state, get_model_handler));
  router->add("PUT", route::kModel, with_config(state, put_model_handler));
  router->add("GET", route::kMemory, with_config(state, get_memory_handler));
  router->add("PUT", route::kMemory, with_config(state, put_memory_handler));
  router->add("GET", route::kConfig, with_config(state, get_config_handler));
  router->add("PUT", route::kConfig, with_config(state, put_config_handler));
  router->add("POST", route::kSessions, with_state(state, create_session_handler));
  router->add("GET", route::kSessions, with_state(state, list_sessions_handler));
  router->add("GET", route::kSession, with_state(state, get_session_handler));
  router->add("DELETE", route::kSession, with_state(state, delete_session_handler));
  router->add("POST", route::kSessionMessages, with_state(state, post_message_handler));
  router->add("POST", route::kSessionApproval, with_state(state, resolve_approval_handler));
  router->add("POST", route::kSessionStop, with_state(state, stop_run_handler));
  router->add("PUT", route::kSessionTools, with_state(state, put_session_tools_handler));
  router->add("POST", route::kToolResult,
              with_state(state, post_tool_result_handler));
  router->add("GET", route::kSessionContext, with_state(state, context_usage_handler));
  router->add("GET", route::kSearch, with_state(state, search_handler));
  add_pairing_routes(*router, state);
  add_history_routes(*router, state);
  add_ticket_routes(*router, state);
  add_review_routes(*router, state);
  add_provider_routes(*router, state);
  add_event_stream_routes(*router, state);
  router->add("POST", route::kSessionIngest, with_state(state, ingest_handler));
  add_attachment_routes(*router, state);
  return router;
}

}  // namespace brelk
