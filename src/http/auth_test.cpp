/*
 * Tests which token a request presents and whether that token lets it pass. A table of requests
 * drives presented_token alone. The other tests build an AuthContext with one paired client and
 * run whole requests through is_authorized and authorize, with the token in the header or in the
 * query.
 */
#include "http/auth.h"

#include <gtest/gtest.h>

#include "base/digest.h"

namespace brelk {
namespace {

// Its 64 characters are as many as a SHA-256 digest has in hexadecimal, so a device's digest sent
// as a token differs from it in content and not in length.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The members are filled in declaration order: method, target, headers, and an empty body.
HttpRequest request(std::string method, std::string target, std::vector<HttpHeader> headers = {}) {
  return HttpRequest{std::move(method), std::move(target), std::move(headers), ""};
}

// Each row pairs a request with the exact token expected, where nullopt (no token) differs from ""
// (an empty one). With two spaces after "Bearer", the seven-character prefix takes the first and
// the second stays in the token.
TEST(Auth, PresentedTokenTable) {
  struct Case {
    HttpRequest request;
    std::optional<std::string> token;
  } cases[] = {
      {request("GET", "/v1/model"), std::nullopt},
      {request("GET", "/v1/model", {{"Authorization", "Bearer abc"}}), "abc"},
      {request("GET", "/v1/model", {{"Authorization", "Bearer  abc"}}), " abc"},
      {request("GET", "/v1/model", {{"Authorization", "bearer abc"}}), std::nullopt},
      {request("GET", "/v1/model", {{"Authorization", "Bearer"}}), ""},
      {request("GET", "/v1/model", {{"Authorization", "Bearer "}}), ""},
      {request("GET", "/v1/model", {{"Authorization", "Bearer a\tb"}}), "a\tb"},
      {request("GET", "/v1/model", {{"Authorization", "Bearer \xd0\xb6"}}), std::nullopt},
      // Only the first header counts.
      {request("GET", "/v1/model", {{"authorization", "Bearer one"}, {"Authorization", "Bearer two"}}),
       "one"},
      // Query tokens: GET of a path ending in /events, verbatim, first non-empty.
      {request("GET", "/v1/events?token=abc"), "abc"},
      {request("GET", "/v1/sessions/s1/events?after=3&token=abc"), "abc"},
      {request("GET", "/v1/events?token=&token=abc"), "abc"},
      {request("GET", "/v1/events?token"), std::nullopt},
      {request("GET", "/v1/events?token=a%2Bb+c"), "a%2Bb+c"},
      {request("GET", "/v1/events?tokens=abc"), std::nullopt},
      {request("GET", "/v1/model?token=abc"), std::nullopt},
      {request("POST", "/v1/events?token=abc"), std::nullopt},
      {request("GET", "/v1/events/?token=abc"), std::nullopt},
      // A header token, even an empty one, wins over the query.
      {request("GET", "/v1/events?token=abc", {{"Authorization", "Bearer"}}), ""},
      {request("GET", "/v1/events?token=abc", {{"Authorization", "Basic xyz"}}), "abc"},
  };
  for (const auto& c : cases) {
    // A failing row is named by its target and first header value; the check for no headers keeps
    // the message from indexing an empty vector.
    EXPECT_EQ(presented_token(c.request), c.token)
        << c.request.target << " " << (c.request.headers.empty() ? "" : c.request.headers[0].value);
  }
}

TEST(Auth, ApiTokenOrAPairedDeviceTokenPasses) {
  auto clients = std::make_shared<PairedClients>();
  const std::string device = "device-token-of-a-paired-phone-0123456789";
  clients->clients.push_back({"c1", "phone", sha256_hex(device), 1, 1});
  // The context shares the list with `clients`, so clearing it through that pointer below changes
  // what the next check sees.
  AuthContext auth{kToken, clients};

  auto with = [](const std::string& t) {
    return request("GET", "/v1/model", {{"Authorization", "Bearer " + t}});
  };
  EXPECT_TRUE(is_authorized(auth, with(kToken)));
  EXPECT_TRUE(is_authorized(auth, with(device)));
  EXPECT_TRUE(is_authorized(auth, request("GET", "/v1/events?token=" + device)));
  // One character short of the API token, so a partial match must not pass.
  EXPECT_FALSE(is_authorized(auth, with(kToken.substr(1))));
  EXPECT_FALSE(is_authorized(auth, with(device + "x")));
  EXPECT_FALSE(is_authorized(auth, with("")));
  // No token at all: authorize returns before it compares anything.
  EXPECT_FALSE(is_authorized(auth, request("GET", "/v1/model")));
  // The digest itself is no token.
  EXPECT_FALSE(is_authorized(auth, with(sha256_hex(device))));
  EXPECT_FALSE(
      is_authorized(auth, request("GET", "/v1/events?token=abc", {{"Authorization", "Bearer"}})));

  // Revoked: gone from the list, refused on the next request.
  clients->clients.clear();
  EXPECT_FALSE(is_authorized(auth, with(device)));
  // The API token is checked before the list, so an empty list does not affect it.
  EXPECT_TRUE(is_authorized(auth, with(kToken)));
}

TEST(Auth, TheCredentialNamesTheDeviceWhoseTokenPassed) {
  auto clients = std::make_shared<PairedClients>();
  const std::string device = "device-token-of-a-paired-phone-0123456789";
  clients->clients.push_back({"c1", "phone", sha256_hex(device), 1, 1});
  AuthContext auth{kToken, clients};

  auto api = authorize(auth, request("GET", "/v1/events?token=" + kToken));
  ASSERT_TRUE(api);
  // The API token returns a default Credential before any digest is computed, which leaves this
  // unset.
  EXPECT_FALSE(api->device_sha256);
  auto paired = authorize(auth, request("GET", "/v1/model", {{"Authorization", "Bearer " + device}}));
  ASSERT_TRUE(paired);
  // The credential carries the digest and not the token the device sent.
  EXPECT_EQ(paired->device_sha256, sha256_hex(device));
  EXPECT_FALSE(authorize(auth, request("GET", "/v1/model", {{"Authorization", "Bearer x"}})));
}

}  // namespace
}  // namespace brelk
