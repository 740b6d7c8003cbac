/*
 * Sends requests through a real Router with small echo handlers and checks status, body and
 * headers of each layer's answer. The fixture registers its routes once per test and counts
 * handler runs, which shows whether a refusal came before the handler. Most tests drive the
 * coroutine to its end through handle, while the body-limit and head tests call the synchronous
 * entry points directly. A last test builds its own router with a web root to see which unmatched
 * paths reach the files.
 */
#include "http/router.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/run_awaitable.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

using boost::asio::awaitable;
using testing::run_awaitable;

// Router and requests are built from this same value, so a request passes or fails by whether it
// carries the header at all.
const std::string kRouterToken = "0123456789abcdef0123456789abcdef";
// A path outside the API gets a 404 with an empty body when there is no web root, so comparing
// bodies tells the two kinds of 404 apart.
const std::string kNoRoute = R"({"error":{"code":"not_found","message":"not found"}})";

HttpRequest routed_request(std::string method, std::string target, bool with_token = true) {
  HttpRequest r{std::move(method), std::move(target), {}, ""};
  if (with_token) r.headers.push_back({"Authorization", "Bearer " + kRouterToken});
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // Without a web root, unmatched paths outside the API end in the router's own bare 404.
  RouterTest() : router_(AuthContext{kRouterToken, std::make_shared<PairedClients>()}, std::nullopt) {
    router_.add({"GET", "/v1/sessions/{id}", echo("get")});
    router_.add({"DELETE", "/v1/sessions/{id}", echo("delete")});
    router_.add({"POST", "/v1/sessions/{sid}/runs/{rid}/tools/{call_id}/result", echo("result")});
    router_.add({"POST", "/v1/pair/claim", echo("claim"), RouteOptions{.authenticated = false}});
    // 50u << 20 is 52428800 bytes (50 MiB), well apart from the 2 MiB default, so a mix-up of the
    // two limits would show.
    router_.add({"POST", "/v1/sessions/{id}/attachments", echo("upload"),
                 RouteOptions{.body_limit = 50u << 20}});
  }

  // The body is the name followed by the parameters in the map's key order, not the pattern's:
  // call_id comes before rid and sid. The captures live in the closure rather than in the
  // coroutine frame, so the closure must outlive the run; router_ keeps it.
  RouteHandler echo(std::string name) {
    return [this, name](const RouteRequest& r) -> awaitable<HttpResponse> {
      ++calls_;
      std::string body = name;
      for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
      co_return HttpResponse::text(200, body);
    };
  }

  HttpResponse handle(const HttpRequest& r) { return run_awaitable(router_.handle(r)); }

  Router router_;
  int calls_ = 0;
};

// Pairs of rows fix the order of the layers: PUT on a session path is 401 without a token and 405
// with one, and the unknown method BREW is 501 even without a token. In the result row "%2F" and
// "%20" are decoded inside their segments, while the invalid "%zz" stays as it is.
TEST_F(RouterTest, StatusesOfTheLayers) {
  struct Case {
    HttpRequest request;
    unsigned status;
    std::string body;
  } cases[] = {
      {routed_request("GET", "/v1/sessions/abc"), 200, "get id=abc"},
      {routed_request("DELETE", "/v1/sessions/abc"), 200, "delete id=abc"},
      {routed_request("GET", "/v1/sessions/abc", false), 401,
       R"({"error":{"code":"unauthorized","message":"Bearer token required"}})"},
      {routed_request("PUT", "/v1/sessions/abc", false), 401,
       R"({"error":{"code":"unauthorized","message":"Bearer token required"}})"},
      {routed_request("PUT", "/v1/sessions/abc"), 405, ""},
      {routed_request("GET", "/v1/sessions/abc/"), 404, kNoRoute},
      {routed_request("GET", "/v1/sessions/"), 404, kNoRoute},
      {routed_request("GET", "/v1/sessions"), 404, kNoRoute},
      {routed_request("GET", "/", false), 404, ""},
      {routed_request("GET", "/index.html", false), 404, ""},
      {routed_request("POST", "/v1/pair/claim", false), 200, "claim"},
      {routed_request("GET", "/v1/pair/claim", false), 405, ""},
      {routed_request("POST", "/v1/sessions/s%2F1/runs/r%201/tools/c%zz/result"), 200,
       "result call_id=c%zz rid=r 1 sid=s/1"},
      {routed_request("GET", "/v1/sessions/a%00b"), 400, "Invalid URL: Cannot parse `id`"},
      {routed_request("GET", "/v1/sessions/%ff"), 400, "Invalid URL: Cannot parse `id`"},
      {routed_request("BREW", "/v1/sessions/abc"), 501, "method not implemented"},
      {routed_request("BREW", "/", false), 501, "method not implemented"},
  };
  for (const auto& c : cases) {
    HttpResponse r = handle(c.request);
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(r.body, c.body) << c.request.method << " " << c.request.target;
    // Checked for each row, since refusals need the cross-origin headers as much as handler
    // answers do.
    ASSERT_NE(r.header("access-control-allow-origin"), nullptr);
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    ASSERT_NE(r.header("vary"), nullptr);
    EXPECT_EQ(*r.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
}

// The expected lists follow the order in which the fixture adds its routes, so reordering those
// changes the header. The claim path has no GET and so names no HEAD.
TEST_F(RouterTest, EveryMethodNotAllowedNamesThePathsMethods) {
  const std::pair<HttpRequest, std::string> cases[] = {
      {routed_request("PUT", "/v1/sessions/abc"), "GET, HEAD, DELETE, OPTIONS"},
      {routed_request("GET", "/v1/pair/claim", false), "POST, OPTIONS"},
  };
  for (const auto& [req, allow] : cases) {
    HttpResponse r = handle(req);
    EXPECT_EQ(r.status, 405u) << req.target;
    ASSERT_NE(r.header("allow"), nullptr) << req.target;
    EXPECT_EQ(*r.header("allow"), allow) << req.target;
  }
}

// The first three calls stop early, at the missing token and at the OPTIONS answer, which comes
// before routing even when a token is present. Only the last one reaches echo.
TEST_F(RouterTest, HandlersRunOnlyForAuthenticatedRequests) {
  handle(routed_request("GET", "/v1/sessions/abc", false));
  handle(routed_request("OPTIONS", "/v1/sessions/abc"));
  handle(routed_request("OPTIONS", "/v1/sessions/abc", false));
  EXPECT_EQ(calls_, 0);
  handle(routed_request("GET", "/v1/sessions/abc"));
  EXPECT_EQ(calls_, 1);
}

TEST_F(RouterTest, OptionsIsAnsweredByTheCrossOriginLayer) {
  // "/nowhere" has no route and still gets 200, because OPTIONS is answered before any path is
  // matched.
  for (const char* target : {"/v1/sessions/abc", "/nowhere", "/v1/pair/claim"}) {
    HttpResponse r = handle(routed_request("OPTIONS", target, false));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(*r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(*r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("access-control-allow-credentials"), nullptr);
  }
}

TEST_F(RouterTest, HeadReachesGetRoutesWithoutABody) {
  HttpResponse r = handle(routed_request("HEAD", "/v1/sessions/abc"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  // The handler's body would be "get id=abc", which is 10 bytes; the length describes the GET
  // answer although nothing is sent.
  EXPECT_EQ(*r.header("content-length"), "10");
}

TEST_F(RouterTest, BodyLimitsFollowTheRoute) {
  EXPECT_EQ(router_.body_limit(routed_request("GET", "/v1/sessions/abc")), kJsonBodyLimit);
  EXPECT_EQ(router_.body_limit(routed_request("POST", "/v1/sessions/abc/attachments")), 50u << 20);
  // A head that reaches no route falls back to the default limit.
  EXPECT_EQ(router_.body_limit(routed_request("POST", "/elsewhere")), kJsonBodyLimit);

  // refuse_oversize measures nothing itself: it is asked here directly, without a body, and
  // answers 413 for routes that set no reply of their own, and for a path with no route.
  EXPECT_EQ(router_.refuse_oversize(routed_request("DELETE", "/v1/sessions/abc")).status, 413u);
  EXPECT_EQ(router_.refuse_oversize(routed_request("POST", "/v1/pair/claim", false)).status, 413u);
  EXPECT_NE(
      router_.refuse_oversize(routed_request("POST", "/x", false)).header("access-control-allow-origin"),
      nullptr);
}

// A head that gets no reply is not yet accepted: PUT with a token and POST to "/nowhere" pass
// here, and handle answers them later with 405 and 404.
TEST_F(RouterTest, TheTokenIsCheckedOnTheHeadOfEveryRouteThatNeedsOne) {
  struct Case {
    HttpRequest head;
    std::optional<unsigned> status;  // none: the body is to be read
  } cases[] = {
      {routed_request("POST", "/v1/sessions/a/runs/r/tools/c/result", false), 401},
      {routed_request("POST", "/v1/sessions/abc/attachments", false), 401},
      // A method the path lacks sits behind the same layer.
      {routed_request("PUT", "/v1/sessions/abc", false), 401},
      {routed_request("GET", "/v1/sessions/abc", false), 401},
      {routed_request("POST", "/v1/sessions/a/runs/r/tools/c/result"), std::nullopt},
      {routed_request("PUT", "/v1/sessions/abc"), std::nullopt},
      {routed_request("POST", "/v1/pair/claim", false), std::nullopt},
      {routed_request("OPTIONS", "/v1/sessions/abc", false), std::nullopt},
      {routed_request("POST", "/nowhere", false), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = router_.check_head(c.head);
    // Both sides must be empty or both filled before the lines below dereference them.
    ASSERT_EQ(r.has_value(), c.status.has_value()) << c.head.method << " " << c.head.target;
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status) << c.head.method << " " << c.head.target;
    EXPECT_EQ(r->body, R"({"error":{"code":"unauthorized","message":"Bearer token required"}})");
    ASSERT_NE(r->header("access-control-allow-origin"), nullptr);
  }
  // Judging a head must not run a handler, whatever the outcome.
  EXPECT_EQ(calls_, 0);
}

TEST(RouterWeb, UnmatchedPathsGoToTheWebClientWhileApiRoutesKeepTheirToken) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "web");
  // The temporary stream closes at the end of the statement, so the text is on disk before the web
  // root is resolved and read.
  std::ofstream(tmp.path() / "web" / "index.html") << "INDEX";
  auto web = WebRoot::resolve((tmp.path() / "web").string(), std::nullopt);
  ASSERT_TRUE(web);
  Router router(AuthContext{kRouterToken, nullptr}, web);
  router.add({"GET", "/v1/sessions", [](const RouteRequest&) -> awaitable<HttpResponse> {
                co_return HttpResponse::text(200, "list");
              }});
  auto get = [&](const std::string& target, bool token) {
    return run_awaitable(router.handle(routed_request("GET", target, token)));
  };
  EXPECT_EQ(get("/", false).body, "INDEX");
  // Only a path under "/v1" as a whole segment counts as an API path: neither "/api/v1/sessions"
  // nor "/v1x" does, so both get the index page.
  EXPECT_EQ(get("/api/v1/sessions", false).body, "INDEX");
  EXPECT_EQ(get("/v1x", false).body, "INDEX");
  // API paths this core lacks answer as the API does, with or without a
  // token, so a newer client can tell an older core.
  for (std::string target : {"/v1", "/v1/", "/v1/unknown", "/v1/sessions/x/unknown"}) {
    // No route matches, so the token is not looked at and both runs must give the same 404.
    for (bool token : {false, true}) {
      HttpResponse r = get(target, token);
      EXPECT_EQ(r.status, 404u) << target;
      EXPECT_EQ(r.body, kNoRoute) << target;
      ASSERT_NE(r.header("content-type"), nullptr);
      EXPECT_EQ(*r.header("content-type"), "application/json");
    }
  }
  EXPECT_EQ(get("/v1/sessions", false).status, 401u);
  EXPECT_EQ(get("/v1/sessions", true).body, "list");
  // No route is registered for "/", so this 405 and its allow list come from the web root, not
  // from method_not_allowed.
  HttpResponse not_allowed = run_awaitable(router.handle(routed_request("DELETE", "/", false)));
  EXPECT_EQ(not_allowed.status, 405u);
  ASSERT_NE(not_allowed.header("allow"), nullptr);
  EXPECT_EQ(*not_allowed.header("allow"), "GET, HEAD, OPTIONS");
}

}  // namespace
}  // namespace brelk
