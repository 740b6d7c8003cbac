// How a route module's handlers become the router's: every handler takes
// the server's state and the request, and these bind the state (and, for a
// JSON body, read it first) into a RouteHandler for the module's RouteSpec
// rows.
#ifndef BRELK_SURFACE_ROUTE_BINDING_H_
#define BRELK_SURFACE_ROUTE_BINDING_H_

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "async/blocking.h"
#include "http/http_message.h"
#include "http/router.h"
#include "surface/server_state.h"

namespace brelk {

// A handler that does its work on the I/O threads.
using StateHandler = boost::asio::awaitable<HttpResponse> (*)(ServerState&, const RouteRequest&);
// A handler whose work is file or configuration I/O: it runs on the
// blocking pool and returns the reply itself.
using BlockingHandler = HttpResponse (*)(ServerState&, const RouteRequest&);

// Reads a parsed JSON body into `Body`, or returns the 422 that refuses it.
template <class Body>
using BodyReader = std::optional<HttpResponse> (*)(const boost::json::value&, Body&);
template <class Body>
using JsonBodyHandler = boost::asio::awaitable<HttpResponse> (*)(ServerState&, const RouteRequest&,
                                                                 Body);

inline RouteHandler with_state(std::shared_ptr<ServerState> state, StateHandler f) {
  return [state = std::move(state), f](const RouteRequest& r) -> boost::asio::awaitable<HttpResponse> {
    co_return co_await f(*state, r);
  };
}

inline RouteHandler on_blocking_pool(std::shared_ptr<ServerState> state, BlockingHandler f) {
  return [state = std::move(state), f](const RouteRequest& r) -> boost::asio::awaitable<HttpResponse> {
    co_return co_await run_blocking(state->blocking.get(), [&state, &r, f] { return f(*state, r); });
  };
}

// A handler that answers from the configuration in force alone.
using ConfigReader = HttpResponse (*)(const Config& in_force);

// While the configuration file is known unchanged since its last look, the
// snapshot in force answers on the I/O thread; otherwise the file is looked
// at (and read, when it changed) on the blocking pool first.
inline RouteHandler from_config_in_force(std::shared_ptr<ServerState> state, ConfigReader f) {
  return [state = std::move(state), f](const RouteRequest&) -> boost::asio::awaitable<HttpResponse> {
    if (const ConfigSnapshot unchanged = state->config.current_if_unchanged()) co_return f(*unchanged);
    co_return co_await run_blocking(state->blocking.get(),
                                    [&state, f] { return f(*state->config.reload()); });
  };
}

// The body is refused as read_json_body refuses it (415, 400), then as
// `read` does (422), before `f` sees it.
template <class Body>
RouteHandler with_json_body(std::shared_ptr<ServerState> state, BodyReader<Body> read,
                            JsonBodyHandler<Body> f) {
  return [state = std::move(state), read,
          f](const RouteRequest& r) -> boost::asio::awaitable<HttpResponse> {
    JsonBody body = read_json_body(r.http);
    if (body.refusal) co_return std::move(*body.refusal);
    Body request;
    if (auto refusal = read(*body.value, request)) co_return std::move(*refusal);
    co_return co_await f(*state, r, std::move(request));
  };
}

}  // namespace brelk

#endif  // BRELK_SURFACE_ROUTE_BINDING_H_
