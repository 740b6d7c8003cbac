// The configuration, model and memory routes. They keep no settings of
// their own: every request reads config.toml again and every edit goes
// through the configuration services, which keep the file's formatting. The
// configuration loaded at start only names the file and stands in for it
// when it cannot be read.
#ifndef BRELK_SURFACE_SURFACE_SETTINGS_H_
#define BRELK_SURFACE_SURFACE_SETTINGS_H_

#include <memory>
#include <vector>

#include "config/config.h"
#include "http/http_message.h"
#include "http/router.h"

namespace brelk {

struct ServerState;

HttpResponse get_config_handler(const Config& config);
HttpResponse put_config_handler(const Config& config, const HttpRequest& request);
HttpResponse get_model_handler(const Config& config);
HttpResponse put_model_handler(const Config& config, const HttpRequest& request);
HttpResponse get_memory_handler(const Config& config);
HttpResponse put_memory_handler(const Config& config, const HttpRequest& request);

// Each reads and writes config.toml: on the blocking pool.
std::vector<RouteSpec> settings_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_SETTINGS_H_
