// Binds the pairing and paired-client routes to the shared state.
#ifndef BRELK_SURFACE_PAIRING_ROUTES_H_
#define BRELK_SURFACE_PAIRING_ROUTES_H_

#include <memory>
#include <vector>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

std::vector<RouteSpec> pairing_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_PAIRING_ROUTES_H_
