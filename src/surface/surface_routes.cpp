/*
 * Assembles the router from the authentication context, the optional web directory and the routes
 * of each surface module. All the modules get the same state pointer, so their handlers work on
 * one set of sessions.
 */
#include "surface/surface_routes.h"

#include "platform/env.h"
#include "platform/process_info.h"
#include "surface/approval_routes.h"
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

// WebRoot::resolve gets both candidates and makes the choice; an empty result passes into
// build_router as no web client.
std::optional<WebRoot> find_web_root() {
  return WebRoot::resolve(env_var("BRELK_WEB_DIR"), current_exe_file());
}

std::shared_ptr<const Router> build_router(std::shared_ptr<ServerState> state, std::string api_token,
                                           std::optional<WebRoot> web) {
  // The token is moved in, but state is not, since each call below still needs it.
  auto router = std::make_shared<Router>(AuthContext{std::move(api_token), state->clients},
                                         std::move(web));
  router->add(settings_routes(state));
  router->add(session_routes(state));
  router->add(message_routes(state));
  router->add(approval_routes(state));
  router->add(stop_routes(state));
  router->add(tool_routes(state));
  router->add(context_routes(state));
  router->add(search_routes(state));
  router->add(pairing_routes(state));
  router->add(history_routes(state));
  router->add(ticket_routes(state));
  router->add(review_routes(state));
  router->add(provider_routes(state));
  router->add(event_stream_routes(state));
  router->add(ingest_routes(state));
  router->add(attachment_routes(state));
  // The pointer turns const on return, so routes have to be added above; callers cannot add more
  // through it.
  return router;
}

}  // namespace brelk
