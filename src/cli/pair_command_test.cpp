// `brelk pair` and `brelk clients` as a user runs them: the real program
// against the real `brelk serve`, and against a scripted server for replies
// the core itself never gives.
#include "cli/pair_command.h"

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/closed_port.h"
#include "tests/support/command_home.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"

namespace brelk::testing {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// SetUp writes this to the token file, and the pair test expects it back in the Authorization
// header.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// The closing line of a successful `brelk pair`, printed even when no address was listed.
constexpr std::string_view kInvite = "Введите адрес и код в приложении — токен оно получит само.\n";

// Gives a test its own home with a token file in it, and a run() that points the command at a
// chosen server. Tests that must do without the token call home.run directly.
class PairCommands : public ::testing::Test {
 protected:
  // The token ends with a newline, as in a file written by a text tool. The header check expects
  // it without the newline, so the client has to strip it.
  void SetUp() override { std::ofstream(token_file(), std::ios::binary) << kToken << "\n"; }

  std::filesystem::path token_file() const { return home.dir() / "token"; }

  // The command against `endpoint` with the token file.
  ChildResult run(const std::string& command, std::vector<std::string> args,
                  const std::string& endpoint) const {
    // The options go after the caller's words, so "revoke" and the id remain the first two
    // positional arguments.
    args.insert(args.end(), {"--endpoint", endpoint, "--token-file", token_file().string()});
    return home.run(command, std::move(args));
  }

  CommandHome home;
};

std::string address(const ModelServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// A script of one 200 reply per body, all for `method` `path`.
std::string replies(const std::string& method, const std::string& path,
                    const std::vector<std::string>& bodies) {
  // A list of one [name, value] pair: braces around a single array may be
  // read as that array's copy.
  json::array headers;
  headers.emplace_back(json::array{"Content-Type", "application/json"});
  json::array script;
  for (const auto& body : bodies) {
    // A row names the method and path it is meant for, and carries its body as a string, so tests
    // can send JSON of the wrong shape.
    script.push_back(json::object{{"kind", "status"},
                                  {"status", 200},
                                  {"method", method},
                                  {"path", path},
                                  {"headers", headers},
                                  {"body", body}});
  }
  return json::serialize(script);
}

// Runs without --endpoint and --token-file. Help has to succeed in that state, while a plain run
// fails for lack of a token.
TEST_F(PairCommands, UsageComesBeforeAnyClientIsBuilt) {
  // size() counts bytes, and a Cyrillic letter takes two of them in UTF-8, so these numbers exceed
  // the visible character counts. They change with any edit of the usage texts.
  EXPECT_EQ(kPairUsage.size(), 172u);
  EXPECT_EQ(kClientsUsage.size(), 185u);
  // No token file anywhere: only the usage can succeed.
  for (const auto& [command, args, usage] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string_view>>{
           {"pair", {"--help"}, kPairUsage},
           {"pair", {"--h"}, kPairUsage},
           {"clients", {"--help"}, kClientsUsage},
           {"clients", {"revoke", "--h"}, kClientsUsage},
       }) {
    // In the last row help wins over "revoke", although the id is missing too.
    auto r = home.run(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << " " << args[0] << r.err;
    EXPECT_EQ(r.out, usage) << command << " " << args[0];
  }
  // A single dash is a word, not the flag.
  auto r = home.run("pair", {"-h"});
  // Without help the command gets as far as building the client, which fails on the missing token
  // and asks whether the core is running.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("нет токена "));
  EXPECT_THAT(r.err, HasSubstr("(ядро запущено?)"));
}

// Covers the defaults for odd replies: a code that isn't a string prints as "?", and a time that
// is missing, negative, fractional or a string prints as 0:00. The last row is an array instead of
// an object, so both defaults apply at once.
TEST_F(PairCommands, PairPrintsCodeValidityAndTextEndpoints) {
  struct Case {
    std::string body, code_line, validity;
  } cases[] = {
      {R"({"code": "123-456", "seconds_left": 300, "endpoints": []})", "123-456", "5:00"},
      {R"({"code": "1", "seconds_left": 299})", "1", "4:59"},
      {R"({"code": "1", "seconds_left": 65})", "1", "1:05"},
      {R"({"code": "1", "seconds_left": 0})", "1", "0:00"},
      {R"({"code": "1"})", "1", "0:00"},
      {R"({"code": "1", "seconds_left": -5})", "1", "0:00"},
      {R"({"code": "1", "seconds_left": 61.5})", "1", "0:00"},
      {R"({"code": "1", "seconds_left": "300"})", "1", "0:00"},
      {R"({"seconds_left": 3600, "code": 5})", "?", "60:00"},
      {"[]", "?", "0:00"},
  };
  std::vector<std::string> bodies;
  // The script is built in the order of the cases, and the loop below runs the command in that
  // same order, so reply n belongs to case n.
  for (const auto& c : cases) bodies.push_back(c.body);
  ModelServer server(replies("POST", "/v1/pair/start", bodies));
  for (const auto& c : cases) {
    auto r = run("pair", {}, address(server));
    EXPECT_EQ(r.exit_code, 0) << c.body << r.err;
    EXPECT_EQ(r.out, "Код пейринга: " + c.code_line + "\nДействует " + c.validity + ".\n" +
                         std::string(kInvite))
        << c.body;
  }
  auto requests = server.requests();
  // One request per run: the command neither retries nor asks for anything else. ASSERT guards the
  // indexing of requests[0] below.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "POST");
  // The POST carries an empty JSON object, not an empty body.
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_THAT(requests[0].header_values("authorization"),
              ::testing::ElementsAre("Bearer " + std::string(kToken)));
}

// The number and the null between the two addresses are skipped without a "?" line, and the order
// of the rest is kept. 42 seconds print as 0:42, with a zero for the minutes.
TEST_F(PairCommands, PairPrintsOnlyTheTextEndpointsInOrder) {
  ModelServer server(replies("POST", "/v1/pair/start", {R"({"code": "000-042", "seconds_left": 42,
                                  "endpoints": ["http://10.0.0.2:7420", 7420, null, "http://[::1]:7420"]})"}));
  auto r = run("pair", {}, address(server));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Код пейринга: 000-042\nДействует 0:42.\nАдрес: http://10.0.0.2:7420\nАдрес: http://[::1]:7420\n" +
          std::string(kInvite));
}

// The server answers five runs in script order: three replies without a usable list, one with odd
// elements and one for the "list" word. Reordering the bodies would break the match with the runs
// below.
TEST_F(PairCommands, ClientsListsWithDefaultsForOddElements) {
  ModelServer server(
      replies("GET", "/v1/clients",
              {R"({"clients": []})", R"({"clients": {}})", "{}",
               R"({"clients": [{"name": "ноутбук", "id": "a1", "last_seen": 1700000000, "created_at": 1},
                       {"name": "телефон", "id": "b2", "last_seen": 0},
                       5,
                       {"id": "c3", "last_seen": null},
                       {"name": "x", "id": "d4", "last_seen": -1},
                       {"name": "y", "id": "e5", "last_seen": 1.5},
                       {"name": 1, "id": ["f"]}]})",
               R"({"clients": [{"name": "n", "id": "i"}]})"}));
  // An empty array, an object in place of the array and a missing field must look the same to the
  // user.
  for (int i = 0; i < 3; ++i) {
    auto r = run("clients", {}, address(server));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "подключённых устройств нет\n");
  }
  auto r = run("clients", {}, address(server));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An element that can't be read still gets its line: the bare 5 prints "?" for name and id, and
  // so does the last one, whose name is a number and whose id is an array. Only the first element
  // has a last_seen above zero.
  EXPECT_EQ(r.out,
            "ноутбук · a1 · создан использовался\n"
            "телефон · b2 · создан ещё не входил\n"
            "? · ? · создан ещё не входил\n"
            "? · c3 · создан ещё не входил\n"
            "x · d4 · создан ещё не входил\n"
            "y · e5 · создан ещё не входил\n"
            "? · ? · создан ещё не входил\n");
  // Any word but "revoke" lists.
  r = run("clients", {"list"}, address(server));
  EXPECT_EQ(r.out, "n · i · создан ещё не входил\n");
  // One request for each of the three empty lists, one for the odd one and one for "list".
  EXPECT_EQ(server.requests().size(), 5u);
}

// The id is a path that would lead to another route if it were put into the URL as typed. Encoding
// turns its slashes into %2F and leaves the dots, so it remains one path segment.
TEST_F(PairCommands, RevokeEncodesTheIdAndSendsNothingWithoutOne) {
  ModelServer server(
      replies("DELETE", "/v1/clients/..%2Fsessions%2Fx", {R"({"revoked": "../sessions/x"})"}));
  // The server is up and the token is present, so the only thing wrong here is the missing id.
  auto missing = run("clients", {"revoke"}, address(server));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "Error: \"clients revoke: нужен id устройства\"\n");
  EXPECT_TRUE(server.requests().empty());

  // The word after the id is ignored, and the output shows the id as typed, not in its encoded
  // form.
  auto r = run("clients", {"revoke", "../sessions/x", "ignored"}, address(server));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "отозвано: ../sessions/x\n");
  auto requests = server.requests();
  // Still one request in total, which confirms that the run without an id sent none.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "DELETE");
  EXPECT_EQ(requests[0].path, "/v1/clients/..%2Fsessions%2Fx");
  // The id travels in the path alone; the DELETE has no body.
  EXPECT_EQ(requests[0].body, "");
}

// The script holds one reply for each kind of failure: a structured error, an HTML page from a
// gateway, a 200 with broken JSON, and an error object without a message. The command adds its own
// prefix, and the rest of the text comes from the request.
TEST_F(PairCommands, FailuresCarryTheRequestsErrorText) {
  ModelServer server(R"([
    {"kind": "status", "status": 404, "path": "/v1/pair/start",
     "body": "{\"error\":{\"code\":\"not_found\",\"message\":\"нет маршрута\"}}"},
    {"kind": "status", "status": 502, "path": "/v1/clients", "body": "<html>шлюз</html>"},
    {"kind": "status", "status": 200, "path": "/v1/clients", "body": "{\"clients\": [] } ]"},
    {"kind": "status", "status": 500, "path": "/v1/clients/a", "body": "{\"error\":{\"code\":\"io\"}}"}
  ])");
  auto pair = run("pair", {}, address(server));
  EXPECT_EQ(pair.exit_code, 1);
  // Nothing may reach stdout before the reply is known to be good, so a failed pair leaves it
  // empty.
  EXPECT_EQ(pair.out, "");
  // A body with both code and message is shortened to "code: message", and the HTTP status is
  // dropped.
  EXPECT_EQ(pair.err, "Error: \"ядро не ответило: not_found: нет маршрута\"\n");
  auto html = run("clients", {}, address(server));
  // A body that isn't JSON is shown as it is, after the status line.
  EXPECT_EQ(html.err, "Error: \"ядро не ответило: HTTP 502 Bad Gateway: <html>шлюз</html>\"\n");
  auto trailing = run("clients", {}, address(server));
  // Status 200 is not enough: text after the closing brace makes the whole reply invalid. Only the
  // start is compared, as the rest is the parser's own wording.
  EXPECT_THAT(trailing.err, StartsWith("Error: \"ядро не ответило: invalid API response: "));
  auto revoke = run("clients", {"revoke", "a"}, address(server));
  EXPECT_EQ(revoke.exit_code, 1);
  EXPECT_EQ(revoke.out, "");
  // Without a message the error object is not used, and the raw body is shown after the status.
  // Its quotes appear escaped because main prints the error in its quoted debug form.
  EXPECT_EQ(
      revoke.err,
      "Error: \"отзыв не удался: HTTP 500 Internal Server Error: {\\\"error\\\":{\\\"code\\\":\\\"io\\\"}}\"\n");

  // Nothing listens on this port, so the connection itself fails. The text after "HTTP: " is left
  // unchecked because it depends on the system.
  const ClosedPort closed;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.port());
  EXPECT_THAT(run("pair", {}, nobody).err, StartsWith("Error: \"ядро не ответило: HTTP: "));
  EXPECT_THAT(run("clients", {"revoke", "a"}, nobody).err,
              StartsWith("Error: \"отзыв не удался: HTTP: "));
}

// Walks one device through its life on a real core: invite, claim, list, use, revoke. The steps
// build on each other, since the claim needs the printed code and the later calls need the id and
// token it returns.
TEST_F(PairCommands, PairClaimListRevokeAgainstTheRealServer) {
  ServeProcess serve;
  // Replaces the token from SetUp with the one of this core. The line ends in "\r\n", so the
  // client must cope with Windows line ends as well.
  std::ofstream(token_file(), std::ios::binary | std::ios::trunc) << serve.token() << "\r\n";
  // The trailing slash is deliberate: the client has to join it with the route without doubling
  // it.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(serve.port()) + "/";

  auto paired = run("pair", {}, endpoint);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  const std::string prefix = "Код пейринга: ";
  ASSERT_EQ(paired.out.rfind(prefix, 0), 0u) << paired.out;
  // The code is seven characters long: three digits, a dash and three digits.
  const std::string code = paired.out.substr(prefix.size(), 7);
  EXPECT_THAT(code, ::testing::MatchesRegex("[0-9]{3}-[0-9]{3}"));
  // Expects the full 5:00, so the remaining time must still come out as 300 seconds when the core
  // replies.
  EXPECT_EQ(paired.out.substr(prefix.size() + 7),
            "\nДействует 5:00.\nАдрес: http://127.0.0.1:" + std::to_string(serve.port()) + "\n" +
                std::string(kInvite));

  // The claim goes without an Authorization header, as a new device has no token yet; the code
  // alone admits it. The spaces around the name are there to show that the core trims it, since
  // the list below prints it bare.
  auto claim = http_request(serve.port(), "POST", "/v1/pair/claim",
                            {{"Content-Type", "application/json"}},
                            R"({"code": ")" + code + R"(", "name": "  планшет  "})");
  ASSERT_EQ(claim.status, 200) << claim.body;
  auto claimed = json::parse(claim.body).as_object();
  const std::string device_token(claimed.at("token").as_string());
  const std::string id(claimed.at("client_id").as_string());

  auto listed = run("clients", {}, endpoint);
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // Pairing itself stamps last_seen.
  EXPECT_EQ(listed.out, "планшет · " + id + " · создан использовался\n");
  const std::vector<std::pair<std::string, std::string>> device = {
      {"Authorization", "Bearer " + device_token}};
  // Proves that the device token works before the revoke. Without this, the 401 further down could
  // come from a token that was never valid.
  EXPECT_EQ(http_request(serve.port(), "GET", "/v1/model", device).status, 200);

  auto revoked = run("clients", {"revoke", id}, endpoint);
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "отозвано: " + id + "\n");
  // The same request with the same token is refused right after the revoke, with no restart of the
  // core in between.
  EXPECT_EQ(http_request(serve.port(), "GET", "/v1/model", device).status, 401);
  EXPECT_EQ(run("clients", {}, endpoint).out, "подключённых устройств нет\n");

  auto again = run("clients", {"revoke", id}, endpoint);
  EXPECT_EQ(again.exit_code, 1);
  // Revoking twice is an error, not a silent success: the core no longer knows the id and answers
  // not_found.
  EXPECT_EQ(again.err, "Error: \"отзыв не удался: not_found: нет такого устройства\"\n");
  // An id that would climb out of the clients directory stays one segment.
  auto climbing = run("clients", {"revoke", "../api"}, endpoint);
  // Gets the same not_found as any unknown id, so the request did reach the route for clients.
  EXPECT_EQ(climbing.err, "Error: \"отзыв не удался: not_found: нет такого устройства\"\n");
}

}  // namespace
}  // namespace brelk::testing
