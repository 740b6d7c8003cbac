/*
 * Exercises the API client against a scripted local server and against ports where nobody listens.
 * A ModelServer gets its replies as a JSON list, hands them out as requests come in, and records
 * each request so that a test can check headers, bodies and timing afterwards. Coroutines are
 * driven to their end by run_awaitable, so the tests read as plain sequential code. The order of
 * calls has to match the order of the scripted replies.
 */
#include "tui/api_client.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "config/cfg.h"
#include "tests/support/closed_port.h"
#include "tests/support/model_server.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ModelServer;
using testing::run_awaitable;
using ::testing::StartsWith;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::string address(const ModelServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// Uses EXPECT because ASSERT macros need a function that returns void.
ApiClient client_for(const std::string& endpoint, std::string token = std::string(kToken)) {
  auto client = build_api_client(endpoint, std::move(token));
  EXPECT_TRUE(client) << client.error().message();
  return std::move(*client);
}

// The "(ok) " prefix makes an unexpected success show its JSON in the failed comparison.
std::string error_of(Result<json::value> r) {
  return r ? "(ok) " + json::serialize(*r) : r.error().message();
}

// Binary mode keeps "\r\n" and invalid bytes exactly as given, which the token tests depend on.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ApiClient, EndpointLosesItsTrailingSlashesAndEveryRequestCarriesTheToken) {
  ModelServer server(R"([
    {"kind": "status", "status": 200, "path": "/v1/sessions", "body": "[]"},
    {"kind": "status", "status": 201, "method": "POST", "path": "/v1/pair/start", "body": "{\"code\": \"1\"}"}
  ])");
  // The comparison covers none, one and several slashes; "///" loses everything and leaves an
  // empty address.
  for (std::string endpoint : {"http://x/", "http://x//", "///", "http://x"}) {
    EXPECT_EQ(client_for(endpoint).base_address, endpoint == "///" ? "" : "http://x") << endpoint;
  }
  // With two slashes left on the address, the server would see "///v1/sessions"; the recorded path
  // below shows they are gone.
  ApiClient client = client_for(address(server) + "//");
  EXPECT_EQ(run_awaitable(request_json(client, "GET", "/v1/sessions")).value(), json::array());
  auto started = run_awaitable(
      request_json(client, "POST", "/v1/pair/start", json::parse(R"({"b": 1, "a": []})")));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->at("code"), "1");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/sessions");
  EXPECT_THAT(requests[0].header_values("Authorization"), ElementsAre("Bearer " + std::string(kToken)));
  // A request without a body must not announce a content type; the POST below, which has one,
  // must.
  EXPECT_THAT(requests[0].header_values("Content-Type"), ElementsAre());
  EXPECT_EQ(requests[1].path, "/v1/pair/start");
  EXPECT_THAT(requests[1].header_values("Content-Type"), ElementsAre("application/json"));
  // The body was given with "b" first but is sent with its keys in sorted order and without
  // spaces, so the text is compared exactly.
  EXPECT_EQ(requests[1].body, R"({"a":[],"b":1})");
}

TEST(ApiClient, ErrorTextsOfRealReplies) {
  ModelServer server(R"([
    {"kind": "status", "status": 404, "path": "/v1/x", "headers": [["Content-Type", "application/json"]],
     "body": "{\"error\":{\"code\":\"not_found\",\"message\":\"session not found\"}}"},
    {"kind": "status", "status": 502, "path": "/v1/x", "headers": [["Content-Type", "text/html"]],
     "body": "<html><body>bad gateway</body></html>"},
    {"kind": "status", "status": 200, "path": "/v1/x", "body": ""},
    {"kind": "status", "status": 200, "path": "/v1/x", "body": "{} {}"},
    {"kind": "status", "status": 200, "path": "/v1/x", "body": "{\"never\": 1}", "cut": true}
  ])");
  ApiClient client = client_for(address(server));
  // Each call uses up the next scripted reply, so the five expectations below follow the list and
  // can't be reordered.
  auto get = [&] { return error_of(run_awaitable(request_json(client, "GET", "/v1/x"))); };
  EXPECT_EQ(get(), "not_found: session not found");
  EXPECT_EQ(get(), "HTTP 502 Bad Gateway: <html><body>bad gateway</body></html>");
  // An empty body is not a JSON value, even under status 200.
  EXPECT_THAT(get(), StartsWith("invalid API response: "));
  // Here the body is "{} {}": the first value is complete, but a second one follows it.
  EXPECT_THAT(get(), StartsWith("invalid API response: "));
  // The head arrived with status 200 and the body broke off, which gives the "HTTP body: " prefix
  // instead of "HTTP: ".
  EXPECT_THAT(get(), StartsWith("HTTP body: "));

  const ClosedPort closed;
  ApiClient nobody = client_for("http://127.0.0.1:" + std::to_string(closed.port()));
  EXPECT_THAT(error_of(run_awaitable(request_json(nobody, "GET", "/v1/x"))), StartsWith("HTTP: "));
  // Building the client accepts "not a url"; only the request fails, with the prefix of a failed
  // connection.
  EXPECT_THAT(error_of(run_awaitable(request_json(client_for("not a url"), "GET", "/v1/x"))),
              StartsWith("HTTP: "));

  // A token that cannot be a header value never leaves the process.
  ApiClient broken = client_for(address(server), std::string(kToken) + "\r\nX-Injected: 1");
  EXPECT_THAT(error_of(run_awaitable(request_json(broken, "GET", "/v1/x"))), StartsWith("HTTP: "));
  // Still the five scripted requests: one with the line break in its token would have been a
  // sixth.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(CliApiClient, TokenFileTrimmedAndItsMissingFileNamed) {
  TempDir home;
  const auto config_file = home.path() / "config.toml";
  // The token file defaults to a place beside the sessions directory, so this setting makes it
  // data/api.token under the temporary home.
  write(config_file, "sessions_dir = \"" + (home.path() / "data" / "sessions").string() + "\"\n");
  const auto token_file = home.path() / "data" / "api.token";

  auto missing = cli_api_client({.config = config_file});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("нет токена " + token_file.string() + ": "));
  EXPECT_THAT(missing.error().message(), ::testing::EndsWith(" (ядро запущено?)"));
  // Looking for a missing token must not create one.
  EXPECT_FALSE(std::filesystem::exists(token_file));

  // The line ending has to be trimmed, since it would otherwise become part of the header value.
  write(token_file, std::string(kToken) + "\r\n");
  auto made = cli_api_client({.config = config_file});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->client.base_address, "http://127.0.0.1:7420");
  EXPECT_EQ(made->client.bearer_token, kToken);
  EXPECT_EQ(made->config.sessions_dir, (home.path() / "data" / "sessions").string());

  ModelServer server(R"([{"kind": "status", "status": 200, "path": "/v1/clients", "body": "{}"}])");
  const auto other_token = home.path() / "elsewhere";
  // Covers leading blanks as well as a token outside ASCII, which must reach the server as the
  // same UTF-8 bytes.
  write(other_token, " \tзаданный\n");
  auto chosen = cli_api_client(
      {.config = config_file, .token_file = other_token, .endpoint = address(server) + "/"});
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_TRUE(run_awaitable(request_json(chosen->client, "GET", "/v1/clients")));
  // The name is in lower case here and capitalised in the first test; header lookup finds it
  // either way.
  EXPECT_THAT(server.requests().at(0).header_values("authorization"), ElementsAre("Bearer заданный"));

  // The file exists and is readable, but these bytes are not UTF-8, so the message is the one for
  // a missing token.
  write(other_token, "\xff\xfe");
  auto not_text = cli_api_client({.config = config_file, .token_file = other_token});
  ASSERT_FALSE(not_text);
  EXPECT_THAT(not_text.error().message(), StartsWith("нет токена " + other_token.string() + ": "));

  // An array left open makes the file invalid TOML. The error must equal load_config's own, with
  // no prefix added.
  write(config_file, "max_turns = [\n");
  auto bad_config = cli_api_client({.config = config_file});
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().message(), load_config(config_file).error().message());
}

// Shared by the retry tests; its command_id is what must stay the same from one attempt to the
// next.
const json::value kCommand = json::parse(
    R"({"command_id": "5f0c7e7a-1f7e-4a53-9c35-5b8c1c6f4e21", "text": "привет"})");

// The first two replies carry status 202 but break off in the body. A received status is therefore
// not enough to end the retries: the reply has to be whole.
TEST(PostSessionCommand, RetriesTransportFailuresWithTheSameBody) {
  ModelServer server(R"([
    {"kind": "status", "status": 202, "path": "/v1/sessions/s/messages", "body": "cut off", "cut": true},
    {"kind": "status", "status": 202, "path": "/v1/sessions/s/messages", "body": "cut off", "cut": true},
    {"kind": "status", "status": 202, "path": "/v1/sessions/s/messages",
     "body": "{\"id\": \"s\", \"surface\": \"tui\", \"state\": \"running\", \"run_id\": null}"}
  ])");
  ApiClient client = client_for(address(server));
  auto session = run_awaitable(post_session_command(client, "/v1/sessions/s/messages", kCommand));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->state, "running");
  EXPECT_FALSE(session->run_id);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    // Compared as JSON values, so the check is about content, command_id included, and not about
    // key order.
    EXPECT_EQ(json::parse(r.body), kCommand);
  }
  // The waits come between the attempts: at least 250 ms, then 500 ms.
  EXPECT_GE(requests[1].ms - requests[0].ms, 250u);
  // Only lower bounds are checked, because a busy machine can lengthen a pause but must not
  // shorten it.
  EXPECT_GE(requests[2].ms - requests[1].ms, 500u);
}

TEST(PostSessionCommand, GivesUpAfterThreeTransportFailures) {
  ModelServer server(R"([
    {"kind": "status", "status": 202, "path": "/v1/sessions", "body": "cut off", "cut": true},
    {"kind": "status", "status": 202, "path": "/v1/sessions", "body": "cut off", "cut": true},
    {"kind": "status", "status": 202, "path": "/v1/sessions", "body": "cut off", "cut": true}
  ])");
  // The temporary client is borrowed by the coroutine. It lives until the end of this full
  // expression, by which time run_awaitable has returned.
  auto cut = run_awaitable(post_session_command(client_for(address(server)), "/v1/sessions", kCommand));
  ASSERT_FALSE(cut);
  // The text starts with the last attempt's failure and ends with the note about command_id;
  // nothing of the earlier attempts is added.
  EXPECT_THAT(cut.error().message(), StartsWith("HTTP body: "));
  EXPECT_THAT(cut.error().message(), ::testing::EndsWith("; command_id unchanged on retries"));
  EXPECT_EQ(server.requests().size(), 3u);

  const ClosedPort closed;
  ApiClient nobody = client_for("http://127.0.0.1:" + std::to_string(closed.port()));
  auto refused = run_awaitable(post_session_command(nobody, "/v1/sessions", kCommand));
  ASSERT_FALSE(refused);
  // No connection was made at all here, so the prefix is "HTTP: ", yet the same retry limit and
  // suffix apply.
  EXPECT_THAT(refused.error().message(), StartsWith("HTTP: "));
  EXPECT_THAT(refused.error().message(), ::testing::EndsWith("; command_id unchanged on retries"));
}

// One scripted reply per path: a retry would show up as an additional request in the count at the
// end. The cases cover error envelopes, a plain error page and a 2xx body that is no session
// record.
TEST(PostSessionCommand, AnErrorStatusOrABadReplyIsNotRetried) {
  ModelServer server(R"([
    {"kind": "status", "status": 409, "path": "/v1/a",
     "body": "{\"error\":{\"code\":\"idempotency_conflict\",\"message\":\"command_id reused with different payload\"}}"},
    {"kind": "status", "status": 502, "path": "/v1/b", "body": "<h1>proxy</h1>"},
    {"kind": "status", "status": 202, "path": "/v1/c", "body": "{\"id\": \"s\", \"surface\": \"tui\"}"},
    {"kind": "status", "status": 503, "path": "/v1/d",
     "body": "{\"error\":{\"code\":\"HTTP\",\"message\":\"unavailable\"}}"},
    {"kind": "status", "status": 500, "path": "/v1/e",
     "body": "{\"error\":{\"code\":\"HTTP body\",\"message\":\"cut\"}}"}
  ])");
  ApiClient client = client_for(address(server));
  auto text = [&](std::string path) {
    auto r = run_awaitable(post_session_command(client, std::move(path), kCommand));
    return r ? std::string("(ok)") : r.error().message();
  };
  EXPECT_EQ(text("/v1/a"), "idempotency_conflict: command_id reused with different payload");
  EXPECT_EQ(text("/v1/b"), "HTTP 502 Bad Gateway: <h1>proxy</h1>");
  // Column 29 is the closing brace of the 29-character body, the point where the record ends
  // without its state.
  EXPECT_EQ(text("/v1/c"), "invalid API response: missing field `state` at line 1 column 29");
  // An envelope whose text reads like a transport failure is still a reply.
  EXPECT_EQ(text("/v1/d"), "HTTP: unavailable");
  // The same text prefix as a cut body, but it came in an envelope. The decision to retry rests on
  // the transfer result, not on the message.
  EXPECT_EQ(text("/v1/e"), "HTTP body: cut");
  EXPECT_EQ(server.requests().size(), 5u);
}

// Dots stay while slashes are escaped, so "../sessions/x" remains a single segment. The case with
// a NUL gives its length of 3, as the literal would otherwise end after "a". A lone 0xFF shows
// that the input need not be UTF-8.
TEST(EncodePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string segment, encoded;
  } cases[] = {
      {"a b/c~", "a%20b%2Fc~"},
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"%", "%25"},
      {"ж", "%D0%B6"},
      {"../sessions/x", "..%2Fsessions%2Fx"},
      {"a\\b:c?d#e", "a%5Cb%3Ac%3Fd%23e"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.segment), c.encoded) << c.segment;
  EXPECT_EQ(clients_revoke_missing_id().message(), "clients revoke: нужен id устройства");
}

}  // namespace
}  // namespace brelk
