// Pairing a device with the real `brelk serve` and what its token may do
// afterwards: listing, revoking, files edited by hand, restarts.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Turns a token into the one header the API calls here authenticate with. The server's own token
// and a paired device's token both go through it, so a test switches caller by switching the
// string.
Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up in the caller's comparisons.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a claim hands back. The token authenticates the device; the id names its file,
// clients/<id>.json, and its path under /v1/clients/ for revoking.
struct Paired {
  std::string token;
  std::string id;
};

// Pairs in two requests: the server's token opens the pairing and gets a code, then a claim
// without any Authorization header trades that code for the device's own token. The checks are
// EXPECT because gtest's ASSERT needs a void function; if the start is refused, the missing "code"
// throws and fails the test anyway.
Paired pair_device(const ServeProcess& serve, const std::string& name) {
  auto start = http_request(serve.port(), "POST", "/v1/pair/start", bearer(serve.token()));
  EXPECT_EQ(start.status, 200) << start.body;
  auto started = boost::json::parse(start.body).as_object();
  EXPECT_EQ(started.at("endpoints"),
            boost::json::array{boost::json::value("http://127.0.0.1:" + std::to_string(serve.port()))});
  boost::json::object claim{{"code", started.at("code")}, {"name", name}};
  auto r = http_request(serve.port(), "POST", "/v1/pair/claim", {{"Content-Type", "application/json"}},
                        boost::json::serialize(claim));
  EXPECT_EQ(r.status, 200) << r.body;
  auto body = boost::json::parse(r.body).as_object();
  return {std::string(body.at("token").as_string()), std::string(body.at("client_id").as_string())};
}

// The probe for whether a token is accepted at this moment: 200 while its device is paired, 401
// once it is revoked or its file no longer parses.
int model_status(const ServeProcess& serve, const std::string& token) {
  return http_request(serve.port(), "GET", "/v1/model", bearer(token)).status;
}

TEST(PairingServe, PairListRevoke) {
  ServeProcess serve;
  EXPECT_EQ(http_request(serve.port(), "GET", "/v1/pair/status").status, 401);
  EXPECT_EQ(http_request(serve.port(), "POST", "/v1/pair/start").status, 401);

  // A blank name is accepted; the file check below expects "устройство" stored in its place.
  Paired device = pair_device(serve, " ");
  ASSERT_EQ(device.token.size(), 64u);
  // The shape of two version 4 UUIDs joined without dashes, 32 hex digits each: the version digit
  // sits at index 12 of the first and at 32 + 12 = 44 of the second.
  EXPECT_EQ(device.token[12], '4');
  EXPECT_EQ(device.token[44], '4');
  const fs::path file = serve.data_dir() / "clients" / (device.id + ".json");
  const std::string text = slurp(file);
  // rfind from position 0 that returns 0 is a prefix test. It pins the order of the keys and the
  // two-space indent, which keep the file readable for someone editing it by hand.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"" + device.id + "\",\n  \"name\": \"устройство\",\n", 0), 0u)
      << text;
  EXPECT_EQ(text.back(), '}');
  // The token itself must not be on disk; the claim's reply is where the test gets it from.
  EXPECT_EQ(text.find(device.token), std::string::npos);

  EXPECT_EQ(model_status(serve, device.token), 200);

  // Asked with the device's token, not the server's: a paired device may list the clients too. The
  // reply must leave out the stored hash.
  auto list = http_request(serve.port(), "GET", "/v1/clients", bearer(device.token));
  ASSERT_EQ(list.status, 200);
  auto clients = boost::json::parse(list.body).at("clients").as_array();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].at("id"), device.id.c_str());
  EXPECT_EQ(list.body.find("token_sha256"), std::string::npos);

  auto revoke = http_request(serve.port(), "DELETE", "/v1/clients/" + device.id, bearer(serve.token()));
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.body, "{\"revoked\":\"" + device.id + "\"}");
  // The same server process refuses the token straight after the DELETE, with no restart. Deleting
  // the id a second time is a 404, not a repeated success.
  EXPECT_EQ(model_status(serve, device.token), 401);
  auto again = http_request(serve.port(), "DELETE", "/v1/clients/" + device.id, bearer(serve.token()));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, R"({"error":{"code":"not_found","message":"нет такого устройства"}})");
}

TEST(PairingServe, ClientsPrintsADevicesNameWithItsControlCharactersShown) {
  ServeProcess serve;
  // Clears the screen, goes home and writes over its own line: a device that
  // would hide from its owner's list.
  const std::string name = "ноут\x1b[2J\x1b[H\r\nчужой\xc2\x9b";
  Paired device = pair_device(serve, name);

  auto list = http_request(serve.port(), "GET", "/v1/clients", bearer(serve.token()));
  ASSERT_EQ(list.status, 200);
  // The API gives the name back unchanged, control characters included; showing them as text is
  // the work of the `clients` command checked next.
  EXPECT_EQ(boost::json::parse(list.body).at("clients").at(0).at("name"), name.c_str());

  ChildResult r = run_brelk(
      serve.home(), {"clients", "--endpoint", "http://127.0.0.1:" + std::to_string(serve.port())});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ноут\\x1b[2J\\x1b[H\\x0d\\x0aчужой\\u009b · " + device.id + " · создан использовался\n");
}

TEST(PairingServe, TheClaimNeedsNoTokenButACode) {
  ServeProcess serve;
  // No pairing was started, so no code can match. The body matters as much as the status: error
  // code "pairing" shows that the 401 is about the pairing and not about the absent token.
  auto r = http_request(serve.port(), "POST", "/v1/pair/claim", {{"Content-Type", "application/json"}},
                        R"({"code":"000-000","name":"x"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(
      r.body,
      R"({"error":{"code":"pairing","message":"пейринг не открыт: на ядре выполни `brelk pair`"}})");
}

TEST(PairingServe, DevicesSurviveARestartAndABrokenFileDropsOne) {
  // Declared outside the block so that the directory outlives the first server and the second one
  // starts on the same data.
  TempDir home;
  Paired kept, broken;
  {
    ServeProcess serve({.home = home.path()});
    kept = pair_device(serve, "kept");
    broken = pair_device(serve, "broken");
    serve.stop();
    fs::remove(serve.ready_file());  // the next server announces its own port
  }
  ServeProcess serve({.home = home.path()});
  // Both tokens work before any file is touched. The 401 for `broken` further down therefore comes
  // from the edit and not from the restart.
  EXPECT_EQ(model_status(serve, kept.token), 200);
  EXPECT_EQ(model_status(serve, broken.token), 200);

  const fs::path dir = serve.data_dir() / "clients";
  // Cuts the JSON short by its closing brace. The temporary stream is closed at the end of the
  // statement, so the bytes are in the file before the next request.
  std::ofstream(dir / (broken.id + ".json"), std::ios::binary) << "{\"id\":\"" << broken.id << "\"";
  // A leftover temp file names a device that must not come to life.
  fs::copy_file(dir / (kept.id + ".json"), dir / "stray.json.tmp");

  auto list = http_request(serve.port(), "GET", "/v1/clients", bearer(serve.token()));
  auto clients = boost::json::parse(list.body).at("clients").as_array();
  // One entry rules out two mistakes at once: listing the unparsable file, and listing `kept`
  // twice through its copy in stray.json.tmp.
  ASSERT_EQ(clients.size(), 1u) << list.body;
  EXPECT_EQ(clients[0].at("name"), "kept");
  EXPECT_EQ(model_status(serve, broken.token), 401);
  EXPECT_EQ(model_status(serve, kept.token), 200);
}

TEST(PairingServe, EncodedSeparatorsInTheIdDeleteNothing) {
  ServeProcess serve;
  Paired device = pair_device(serve, "d");
  const fs::path dir = serve.data_dir() / "clients";
  // On POSIX a backslash and a colon are ordinary characters in a file name. Both files really
  // exist, so a 404 for them means the id was refused, not that nothing was there.
  std::ofstream(dir / "a\\b.json") << "{}";
  std::ofstream(dir / "a:b.json") << "{}";
  // Decoded, the ids are `a\b`, `a:b`, `a/..` and `../clients/`. The first two name the files just
  // made, the last two try to walk through directories.
  for (const char* target :
       {"/v1/clients/a%5Cb", "/v1/clients/a%3Ab", "/v1/clients/a%2F..", "/v1/clients/..%2Fclients%2F"}) {
    auto r = http_request(serve.port(), "DELETE", target, bearer(serve.token()));
    EXPECT_EQ(r.status, 404) << target << " " << r.body;
  }
  EXPECT_TRUE(fs::exists(dir / "a\\b.json"));
  EXPECT_TRUE(fs::exists(dir / "a:b.json"));
  EXPECT_EQ(model_status(serve, device.token), 200);
}

// The next event of the stream whose text is `text`; null when it ends first.
boost::json::value next_with_text(SessionEvents& events, const std::string& text) {
  // Events that do not match are consumed, so successive searches on one stream must follow the
  // order in which the texts appear.
  for (;;) {
    boost::json::value e = events.next();
    if (e.is_null()) return e;
    const boost::json::value* t = e.as_object().if_contains("text");
    if (t && *t == text.c_str()) return e;
  }
}

TEST(PairingServe, RevokingADeviceEndsTheStreamsItHoldsAndNoOthers) {
  // Two replies, one for each message posted below.
  ModelServer model(R"([{"kind":"text","content":"первый"},{"kind":"text","content":"второй"}])");
  TempDir home;
  write_serve_config(home.path(), model.base_url());
  ServeProcess serve({.env = {{"BRELK_API_KEY", "test-key"}}, .home = home.path()});
  Paired device = pair_device(serve, "phone");
  auto json_call = [&](const std::string& target, const std::string& body) {
    Headers headers = bearer(serve.token());
    headers.push_back({"Content-Type", "application/json"});
    return http_request(serve.port(), "POST", target, headers, body);
  };
  auto created = json_call("/v1/sessions", R"({"command_id":"1-1","surface":"web"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session(boost::json::parse(created.body).at("id").as_string());

  // With a session id the stream carries that session's events, without one the global updates.
  // Each token holds one of both kinds, so the revocation is checked against both.
  SessionEvents device_events(serve.port(), device.token, session);
  SessionEvents device_updates(serve.port(), device.token);
  SessionEvents api_events(serve.port(), serve.token(), session);
  SessionEvents api_updates(serve.port(), serve.token());
  ASSERT_TRUE(device_events.wait_head());
  ASSERT_TRUE(api_events.wait_head());

  // Before the revocation the device's streams carry what happens.
  auto first = json_call("/v1/sessions/" + session + "/messages",
                         R"({"command_id":"1-2","text":"раз"})");
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_FALSE(next_with_text(device_events, "раз").is_null());
  ASSERT_FALSE(device_updates.next("session.updated").is_null());
  // Reading up to run.finished lets the first run's reply complete before the device is revoked.
  ASSERT_FALSE(api_events.next("run.finished").is_null());

  auto revoke = http_request(serve.port(), "DELETE", "/v1/clients/" + device.id, bearer(serve.token()));
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  EXPECT_TRUE(device_events.wait_end());
  EXPECT_TRUE(device_updates.wait_end());

  // The API token's streams go on: a message posted after it reaches both
  // (once the first run is over, so that it starts a run of its own).
  for (int i = 0; i < 1200; ++i) {
    auto r = http_request(serve.port(), "GET", "/v1/sessions/" + session, bearer(serve.token()));
    if (r.status == 200 && boost::json::parse(r.body).at("state") == "idle") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto second = json_call("/v1/sessions/" + session + "/messages",
                          R"({"command_id":"1-3","text":"два"})");
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string second_run(boost::json::parse(second.body).at("run_id").as_string());
  EXPECT_FALSE(next_with_text(api_events, "два").is_null());
  // Updates from the first run may still be queued on this stream, so it is read until one carries
  // the second run's id. A null means the stream ended, and fails the test instead of looping.
  for (;;) {
    boost::json::value update = api_updates.next("session.updated");
    ASSERT_FALSE(update.is_null()) << "the API token's global stream ended";
    if (update.at("session").at("run_id") == second_run.c_str()) break;
  }
}

}  // namespace
}  // namespace brelk::testing
