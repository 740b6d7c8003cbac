// Client-side tools: PUT /v1/sessions/{id}/tools registers the function
// tools a client carries out itself, checked strictly and never under the
// name of one of the system's own tools; POST
// /v1/sessions/{sid}/runs/{rid}/tools/{call_id}/result hands the client's
// answer to the run waiting for it. Each call is named by its action key
// "<sid>/<rid>/<call_id>".
#ifndef BRELK_SURFACE_TOOL_ROUTES_H_
#define BRELK_SURFACE_TOOL_ROUTES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

inline constexpr std::size_t kMaxSurfaceTools = 8;
inline constexpr std::size_t kMaxSurfaceToolBytes = 32 * 1024;
inline constexpr std::size_t kMaxToolResultBytes = 64 * 1024;

// The count, then the size of the list's compact form.
std::optional<std::string> check_tool_list_limits(const std::vector<boost::json::value>& tools);

// The first rule the list breaks, as the refusal's message, or none. The
// count and the compact size come first, then each definition in order.
std::optional<std::string> check_tool_definitions(const std::vector<boost::json::value>& tools,
                                                  const std::set<std::string>& core_names);

// The names at /function/name of the given definitions.
std::set<std::string> tool_definition_names(const std::vector<boost::json::value>& definitions);

boost::asio::awaitable<HttpResponse> put_session_tools(ServerState& state, std::string session_id,
                                                       std::vector<boost::json::value> tools);

// The body of a result: the text the model is to see and the exit code.
struct ToolResultBody {
  std::string text;
  std::int32_t exit = 0;
};
std::optional<HttpResponse> read_tool_result(const boost::json::value& body, ToolResultBody& out);

boost::asio::awaitable<HttpResponse> post_tool_result(ServerState& state, std::string session_id,
                                                      std::string run_id, std::string call_id,
                                                      ToolResultBody body);
// PUT /v1/sessions/{id}/tools and POST .../runs/{rid}/tools/{call_id}/result.
std::vector<RouteSpec> tool_routes(const std::shared_ptr<ServerState>& state);

}  // namespace brelk

#endif  // BRELK_SURFACE_TOOL_ROUTES_H_
