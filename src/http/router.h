// The route table and its layers, outermost first: cross-origin headers
// (and the answer to every OPTIONS request), then the route matched by path
// (bearer authentication, then the handler), and for paths no route has the
// web client's files or a bare 404.
//
// Adding a route: in the module of its job, write its handler
//   boost::asio::awaitable<HttpResponse> f(ServerState& state, const RouteRequest& r)
// and add its row (a RouteSpec, below) to the route list that module
// exports, which build_router (surface_routes.cpp) registers:
//   {"GET", route::kThing, with_state(state, f)},
// route_binding.h binds the other kinds the same way: work on files or
// the configuration (on_blocking_pool; f returns the HttpResponse itself),
// a reply from the configuration in force alone (from_config_in_force; f
// takes the Config) and a JSON body read into a struct first
// (with_json_body; f takes the struct as a third argument).
//
// The path goes into api/routes.h ("/v1/things/{id}"). Path parameters
// ({name}, one segment) arrive percent-decoded in r.params; a value holding
// NUL or invalid UTF-8 is refused with 400 before the handler runs. Routes
// are authenticated unless RouteOptions says otherwise; bodies are limited
// to 2 MiB unless the route sets its own limit.
#ifndef BRELK_HTTP_ROUTER_H_
#define BRELK_HTTP_ROUTER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/auth.h"
#include "http/http_message.h"
#include "http/static_files.h"

namespace brelk {

// Bodies a handler reads whole are refused with 413 above this size.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

struct RouteRequest {
  const HttpRequest& http;
  std::map<std::string, std::string> params;
  // The token that passed: no device for the API token and on routes that
  // need none.
  Credential credential = {};

  const std::string& param(const std::string& name) const { return params.at(name); }
};

using RouteHandler = std::function<boost::asio::awaitable<HttpResponse>(const RouteRequest&)>;

struct RouteOptions {
  bool authenticated = true;
  std::size_t body_limit = kJsonBodyLimit;
  // Checked on the head alone, once the token has passed and before the
  // body is read or measured: a reply here is the answer, the body unread.
  std::function<std::optional<HttpResponse>(const RouteRequest&)> check_head;
  // The answer to a body over body_limit; the plain 413 when not set.
  std::function<HttpResponse(const RouteRequest&)> refuse_oversize;
};

// One route: the row a route module exports and the router registers.
// Method and pattern are static text (literals, api/routes.h).
struct RouteSpec {
  std::string_view method;
  std::string_view pattern;
  RouteHandler handler;
  RouteOptions options = {};
};

class Router {
 public:
  Router(AuthContext auth, std::optional<WebRoot> web);

  // Registers the route; a pattern may carry several methods.
  void add(RouteSpec spec);
  void add(std::vector<RouteSpec> specs);

  // The body limit of what this request head reaches, before its body is read.
  std::size_t body_limit(const HttpRequest& head) const;

  // The answer on the head alone, before any of the body is read: 401 on
  // a route that needs a token the head lacks, else the route's own
  // check_head; none when the body is to be read.
  std::optional<HttpResponse> check_head(const HttpRequest& head) const;

  // Whether the head carries a token that passes, whatever its route needs.
  bool authorized(const HttpRequest& head) const;

  // The whole stack for one request.
  boost::asio::awaitable<HttpResponse> handle(const HttpRequest& request) const;

  // The answer to a request whose body exceeded body_limit, once its head
  // has passed check_head: the route's refuse_oversize, else 413;
  // cross-origin headers included.
  HttpResponse refuse_oversize(const HttpRequest& head) const;

 private:
  struct Route {
    std::string method;
    RouteHandler handler;
    RouteOptions options;
  };
  struct Path {
    std::vector<std::string> segments;  // "{name}" marks a parameter
    std::vector<Route> routes;
  };
  struct Match {
    const Path* path = nullptr;
    const Route* route = nullptr;  // null: the path has no such method
    std::map<std::string, std::string> raw_params;
  };

  std::optional<Match> match(const HttpRequest& request) const;
  // The path parameters percent-decoded, or the 400 for one that is not text.
  static std::optional<HttpResponse> decode_params(const Match& m, RouteRequest& out);
  bool needs_token(const Match& m) const;
  // Whether the method is one HTTP defines; others are 501 wherever they go.
  static bool implements(std::string_view method);
  // The 405 of a path without the request's method, naming those it has.
  static HttpResponse method_not_allowed(const Path& path);
  boost::asio::awaitable<HttpResponse> dispatch(const HttpRequest& request) const;

  AuthContext auth_;
  std::optional<WebRoot> web_;
  std::vector<Path> paths_;
};

// The cross-origin headers every response carries.
void add_cors_headers(HttpResponse& response);

// 400 invalid for a chunked body whose framing is broken (a size that is
// not hex or passes 64 bits, a chunk without its CRLF).
HttpResponse malformed_body_response();

// 413 too_large for chunk-size lines, extensions and trailers that pass
// the bound of what a request sends beside its body.
HttpResponse chunk_framing_too_large();

}  // namespace brelk

#endif  // BRELK_HTTP_ROUTER_H_
