// The configuration, model and memory routes. They keep no settings of
// their own: every read answers from the configuration in force as the file
// is now (reloaded unless known unchanged), every edit goes through the
// configuration services, which keep the file's formatting, and answers as
// the file reads after it. The configuration loaded at start names the file
// and stands in for it when it cannot be read.
#ifndef BRELK_SURFACE_SURFACE_SETTINGS_H_
#define BRELK_SURFACE_SURFACE_SETTINGS_H_

#include <memory>
#include <vector>

#include "config/config_in_force.h"
#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

// The reads answer from a snapshot of the configuration in force.
HttpResponse get_config_handler(const Config& in_force);
HttpResponse put_config_handler(ConfigInForce& in_force, const HttpRequest& request);
HttpResponse get_model_handler(const Config& in_force);
HttpResponse put_model_handler(ConfigInForce& in_force, const HttpRequest& request);
HttpResponse get_memory_handler(const Config& in_force);
HttpResponse put_memory_handler(ConfigInForce& in_force, const HttpRequest& request);

// The edits read and write config.toml on the blocking pool; the reads go
// there only when the file may have changed (from_config_in_force).
std::vector<RouteSpec> settings_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_SETTINGS_H_
