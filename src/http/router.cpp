/*
 * Matches a request's path, segment by segment, against the registered patterns and runs the
 * handler found, or builds the refusal. A connection can ask about the head first, through
 * check_head and body_limit, and then either pass the request to handle or answer with
 * refuse_oversize; each of these matches the path anew, so nothing is kept between the calls. The
 * route table is filled by add and only read afterwards. Cross-origin headers are added at the
 * public entry points, while the inner helpers return bare responses.
 */
#include "http/router.h"

#include <algorithm>
#include <utility>

#include "api/routes.h"
#include "base/unicode.h"
#include "http/api_error.h"

namespace brelk {

namespace {

// Empty segments are kept: "/v1/sessions/" gives "v1", "sessions" and "", so a trailing slash
// makes a different path. "/" gives one empty segment, and a path without a leading slash gives
// none.
std::vector<std::string> split_segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// "{}" has no name and so counts as literal text.
bool is_param(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

HttpResponse preflight() {
  HttpResponse r = HttpResponse::empty(200);
  r.headers.push_back({"access-control-allow-methods", "*"});
  r.headers.push_back({"access-control-allow-headers", "*"});
  return r;
}

HttpResponse not_implemented() { return HttpResponse::text(501, "method not implemented"); }

}  // namespace

void add_cors_headers(HttpResponse& response) {
  response.set_header("access-control-allow-origin", "*");
  response.set_header("vary", "origin, access-control-request-method, access-control-request-headers");
}

HttpResponse malformed_body_response() {
  HttpResponse r = api_error(error_code::kInvalid, "invalid chunked body").response();
  add_cors_headers(r);
  return r;
}

HttpResponse chunk_framing_too_large() {
  HttpResponse r = api_error(error_code::kTooLarge,
                             "chunk sizes, extensions and trailers exceed the request head bound")
                       .response();
  add_cors_headers(r);
  return r;
}

Router::Router(AuthContext auth, std::optional<WebRoot> web)
    : auth_(std::move(auth)), web_(std::move(web)) {}

// Methods share a Path only when the segments are equal, parameter names included. "/a/{id}" and
// "/a/{key}" would become two paths, and match stops at the first, so the methods of one path must
// use the same names.
void Router::add(RouteSpec spec) {
  auto segments = split_segments(spec.pattern);
  Route route{std::string(spec.method), std::move(spec.handler), std::move(spec.options)};
  for (Path& p : paths_) {
    if (p.segments == segments) {
      p.routes.push_back(std::move(route));
      return;
    }
  }
  paths_.push_back({std::move(segments), {std::move(route)}});
}

void Router::add(std::vector<RouteSpec> specs) {
  for (RouteSpec& spec : specs) add(std::move(spec));
}

// The first registered path that fits wins, even when it lacks the method. A literal pattern
// therefore has to be added before a parameter pattern that would also fit it.
std::optional<Router::Match> Router::match(const HttpRequest& request) const {
  const auto segments = split_segments(request.path());
  for (const Path& p : paths_) {
    if (p.segments.size() != segments.size()) continue;
    // A fresh Match for each path drops the parameters collected from one that failed halfway.
    Match m;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      if (is_param(p.segments[i])) {
        if (segments[i].empty()) fits = false;
        // For "{id}", of size 4, this takes 2 characters from offset 1, "id". The value stays
        // encoded, so "s%2F1" remains one segment.
        m.raw_params[p.segments[i].substr(1, p.segments[i].size() - 2)] = segments[i];
      } else if (p.segments[i] != segments[i]) {
        fits = false;
      }
    }
    if (!fits) continue;
    // These pointers lead into paths_ and dispatch holds them while a handler is suspended, so no
    // route may be added once requests are being handled.
    m.path = &p;
    for (const Route& r : p.routes) {
      // HEAD reaches a GET route, as HTTP servers do.
      if (r.method == request.method || (request.method == "HEAD" && r.method == "GET")) {
        m.route = &r;
        break;
      }
    }
    return m;
  }
  return std::nullopt;
}

bool Router::needs_token(const Match& m) const {
  if (m.route) return m.route->options.authenticated;
  // A path's answer for a method it lacks sits behind the same layer as the
  // path's routes.
  for (const Route& r : m.path->routes) {
    if (r.options.authenticated) return true;
  }
  return false;
}

bool Router::implements(std::string_view method) {
  // The methods of HTTP itself and PATCH: on a path without them, 405.
  static constexpr std::string_view kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                "OPTIONS", "CONNECT", "TRACE", "PATCH"};
  return std::find(std::begin(kKnown), std::end(kKnown), method) != std::end(kKnown);
}

// Methods appear in order of registration without repeats, HEAD right after GET: a path with GET
// and DELETE gives "GET, HEAD, DELETE, OPTIONS".
HttpResponse Router::method_not_allowed(const Path& path) {
  std::vector<std::string_view> allowed;
  const auto allow = [&allowed](std::string_view method) {
    if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) allowed.push_back(method);
  };
  for (const Route& r : path.routes) {
    allow(r.method);
    if (r.method == "GET") allow("HEAD");
  }
  allow("OPTIONS");
  std::string text;
  for (std::string_view method : allowed) text.append(text.empty() ? "" : ", ").append(method);
  HttpResponse r = HttpResponse::empty(405);
  r.set_header("allow", std::move(text));
  return r;
}

bool Router::authorized(const HttpRequest& head) const { return is_authorized(auth_, head); }

std::size_t Router::body_limit(const HttpRequest& head) const {
  auto m = match(head);
  if (m && m->route) return m->route->options.body_limit;
  return kJsonBodyLimit;
}

// Decoding comes after the path was split, so a decoded "/" cannot shift segments. On a refusal
// `out` may already hold some of the parameters.
std::optional<HttpResponse> Router::decode_params(const Match& m, RouteRequest& out) {
  for (auto& [name, raw] : m.raw_params) {
    std::string value = percent_decode(raw);
    if (value.find('\0') != std::string::npos || !is_valid_utf8(value)) {
      return HttpResponse::text(400, "Invalid URL: Cannot parse `" + name + "`");
    }
    out.params.emplace(name, std::move(value));
  }
  return std::nullopt;
}

std::optional<HttpResponse> Router::check_head(const HttpRequest& head) const {
  std::optional<HttpResponse> r;
  if (!implements(head.method)) {
    r = not_implemented();
    add_cors_headers(*r);
    return r;
  }
  // The cross-origin layer answers OPTIONS itself, token or not.
  if (head.method == "OPTIONS") return std::nullopt;
  auto m = match(head);
  if (!m) return std::nullopt;
  // The credential stays empty here, so a route's check_head hook cannot tell which token passed.
  RouteRequest route_request{head, {}};
  if (needs_token(*m) && !is_authorized(auth_, head)) {
    r = unauthorized_response();
  } else if (!m->route || !m->route->options.check_head) {
    return std::nullopt;
  } else if (auto refusal = decode_params(*m, route_request)) {
    r = std::move(refusal);
  } else {
    r = m->route->options.check_head(route_request);
  }
  if (r) add_cors_headers(*r);
  return r;
}

HttpResponse Router::refuse_oversize(const HttpRequest& head) const {
  auto m = match(head);
  HttpResponse r;
  RouteRequest route_request{head, {}};
  // This does not check the token, relying on check_head having passed before. Parameters that
  // fail to decode lead to the plain 413, not to their own 400.
  if (m && m->route && m->route->options.refuse_oversize && !decode_params(*m, route_request)) {
    r = m->route->options.refuse_oversize(route_request);
  } else {
    r = HttpResponse::text(413, "length limit exceeded");
  }
  add_cors_headers(r);
  return r;
}

// The coroutine keeps only a reference, so the request must outlive the awaitable.
boost::asio::awaitable<HttpResponse> Router::handle(const HttpRequest& request) const {
  if (request.method == "OPTIONS") {
    HttpResponse r = preflight();
    add_cors_headers(r);
    co_return r;
  }
  HttpResponse r = co_await dispatch(request);
  add_cors_headers(r);
  co_return r;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(const HttpRequest& request) const {
  if (!implements(request.method)) co_return not_implemented();
  auto m = match(request);
  if (!m) {
    // An API path this core lacks is an API answer, never the web client's
    // page: clients tell an older core by this 404.
    if (route::is_api_path(request.path())) {
      co_return api_error(error_code::kNotFound, "not found").response();
    }
    if (web_) co_return web_->serve(request);
    co_return HttpResponse::empty(404);
  }
  std::optional<Credential> credential;
  // The token is checked again because the handler needs the Credential, which check_head does not
  // keep.
  if (needs_token(*m)) {
    credential = authorize(auth_, request);
    if (!credential) co_return unauthorized_response();
  }
  // This follows the token check, so a caller without a token gets 401 and does not learn the
  // path's methods.
  if (!m->route) co_return method_not_allowed(*m->path);

  RouteRequest route_request{request, {}, credential.value_or(Credential{})};
  if (auto refusal = decode_params(*m, route_request)) co_return std::move(*refusal);
  HttpResponse response = co_await m->route->handler(route_request);
  if (request.method == "HEAD" && !response.stream) {
    // The length must be taken before the body is cleared. A streamed response is left as it is,
    // since its size is not in body.
    response.set_header("content-length", std::to_string(response.body.size()));
    response.body.clear();
  }
  co_return response;
}

}  // namespace brelk
