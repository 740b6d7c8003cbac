// The configuration, model and memory routes. They keep no settings of
// their own: every request reloads the configuration in force (and again
// after an edit, for its answer) and every edit goes through the
// configuration services, which keep the file's formatting. The
// configuration loaded at start names the file and stands in for it when it
// cannot be read.
#ifndef BRELK_SURFACE_SURFACE_SETTINGS_H_
#define BRELK_SURFACE_SURFACE_SETTINGS_H_

#include <memory>
#include <vector>

#include "config/config_in_force.h"
#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

HttpResponse get_config_handler(ConfigInForce& in_force);
HttpResponse put_config_handler(ConfigInForce& in_force, const HttpRequest& request);
HttpResponse get_model_handler(ConfigInForce& in_force);
HttpResponse put_model_handler(ConfigInForce& in_force, const HttpRequest& request);
HttpResponse get_memory_handler(ConfigInForce& in_force);
HttpResponse put_memory_handler(ConfigInForce& in_force, const HttpRequest& request);

// Each reads and writes config.toml: on the blocking pool.
std::vector<RouteSpec> settings_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_SETTINGS_H_
