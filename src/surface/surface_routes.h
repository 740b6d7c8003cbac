// The API's route table: which handler answers which method and path.
#ifndef BRELK_SURFACE_SURFACE_ROUTES_H_
#define BRELK_SURFACE_SURFACE_ROUTES_H_

#include <memory>
#include <optional>
#include <string>

#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// Every route with the shared state; the API token goes into the
// authentication context. `web` is the web client's directory, if served.
std::shared_ptr<const Router> build_router(std::shared_ptr<ServerState> state, std::string api_token,
                                           std::optional<WebRoot> web);

// The web client's directory as the server finds it: BRELK_WEB_DIR, else
// "web" beside the running executable.
std::optional<WebRoot> find_web_root();

}  // namespace brelk

#endif  // BRELK_SURFACE_SURFACE_ROUTES_H_
