// The provider-profile routes: list, create, change, delete and activate the
// [providers.<name>] tables of config.toml, with keys kept in the .env file
// beside it. No state of their own: each request reloads the configuration in force and
// answers with the providers view, which says whether a key is set but never
// holds one. Edits made through these routes run one at a time.
#ifndef BRELK_SURFACE_PROVIDER_ROUTES_H_
#define BRELK_SURFACE_PROVIDER_ROUTES_H_

#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "config/config_in_force.h"
#include "config/providers.h"
#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// The name split on Unicode white space, its words joined by one space.
std::string normalize_profile_name(std::string_view name);

// What a profile body sets. Keys are visited in ascending byte order and the
// first refusal is the error; `expected_name` (when not empty) is the name
// the body's own "name" must match.
Result<ProfilePatch> parse_profile_body(const boost::json::value& body, std::string_view expected_name);

HttpResponse list_providers_handler(ConfigInForce& in_force);
HttpResponse create_provider_handler(ConfigInForce& in_force, const HttpRequest& request);
HttpResponse update_provider_handler(ConfigInForce& in_force, const std::string& name,
                                     const HttpRequest& request);
HttpResponse delete_provider_handler(ConfigInForce& in_force, const std::string& name);
HttpResponse activate_provider_handler(ConfigInForce& in_force, const std::string& name);

// Each handler reads and writes config.toml and .env: on the blocking pool.
std::vector<RouteSpec> provider_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_PROVIDER_ROUTES_H_
