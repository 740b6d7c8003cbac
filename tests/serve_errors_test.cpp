// The refusals of a real `brelk serve` on 127.0.0.1, route by route: each
// answers the status and code clients branch on, in the error envelope, and
// its status is the one the table of codes gives (or one of the few unusual
// pairs the table lists), so no route answers a status picked on its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "api/error_reply.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace json = boost::json;

// A well-formed id that no session or device in these tests has. It passes the id check that
// refuses "abc" with 400, so the request gets as far as the lookup and answers 404.
const std::string kUnknownId = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
// Put where a well-formed run id or attachment id is wanted but must match nothing. It differs
// from kUnknownId so that a path holding both, such as a tool result's, names two separate things.
const std::string kOtherId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// One request and the reply it must get. Rows are filled by position, so a new field belongs at
// the end with a default, as `anonymous` has; put in the middle, it would shift the values of
// every row.
struct Refusal {
  std::string what;  // the request, as a person would say it
  std::string method;
  std::string target;
  std::string body;
  unsigned status;
  // A view that owns nothing: the text must outlive the row, which holds for the error_code
  // constants the rows pass.
  std::string_view code;
  // The fixed text; empty where the text is a service's own.
  std::string message;
  // Sent without the bearer token.
  bool anonymous = false;
};

// The first row with this code decides, and later rows are not looked at, so the table is taken to
// hold one status per code. If its row for kNotFound says 404, then 400 with kNotFound is false
// here and can pass only through listed_unusual.
bool table_gives(unsigned status, std::string_view code) {
  for (const ErrorStatus& row : kErrorStatuses) {
    if (row.code == code) return row.status == status;
  }
  // A code the table does not have is refused whatever its status, so a route cannot pass here
  // with a code of its own making.
  return false;
}

// Code and status must match in the same pair. Unlike table_gives, a pair with the right code and
// another status does not end the search, so one code may be listed with several unusual statuses.
bool listed_unusual(unsigned status, std::string_view code) {
  for (const ErrorStatus& pair : unusual_status::kAll) {
    if (pair.code == code && pair.status == status) return true;
  }
  return false;
}

// Each test gets its own fixture, and with it a fresh home and server, so command ids and profiles
// of one test cannot collide with another's. A test must call start() before anything else, since
// the other helpers dereference serve_.
class ErrorRepliesTest : public ::testing::Test {
 protected:
  // The order matters: the model server comes first because its address goes into the config, and
  // the config must be in the home before the server process starts on it. `extra_config` carries
  // settings a single test needs, such as a small upload limit.
  void start(const std::string& model_script, const std::string& extra_config = "") {
    model_ = std::make_unique<ModelServer>(model_script);
    write_serve_config(home_.path(), model_->base_url(), extra_config);
    serve_ = std::make_unique<ServeProcess>(
        ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()});
  }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "",
                   bool anonymous = false) {
    return api_call(*serve_, method, target, body, anonymous);
  }

  // Each session needs its own `command_id`: the server remembers the id, and one sent again with
  // a different payload is refused as a conflict, which a row below relies on.
  std::string create_session(const std::string& command_id) {
    return create_web_session(*serve_, command_id);
  }

  // Sends the rows in order to one server, so a row must not change anything a later row depends
  // on. A wrong status or code is recorded and the loop goes on, but a body that is no envelope
  // ends the whole loop. That returns only from this helper; the calling test continues after it.
  void expect_refusals(const std::vector<Refusal>& refusals) {
    for (const Refusal& c : refusals) {
      // Names the row in every failure until the end of this iteration; without it a failure would
      // show the same source line for all rows.
      SCOPED_TRACE(c.what + ": " + c.method + " " + c.target);
      RawResponse r = call(c.method, c.target, c.body, c.anonymous);
      EXPECT_EQ(r.status, static_cast<int>(c.status)) << r.body;
      EXPECT_EQ(r.header("content-type"), "application/json");
      auto envelope = parse_api_error(r.body);
      // Fatal because the lines below dereference the envelope.
      ASSERT_TRUE(envelope) << r.body;
      EXPECT_EQ(envelope->error.code, c.code);
      if (c.message.empty()) {
        EXPECT_FALSE(envelope->error.message.empty());
      } else {
        EXPECT_EQ(envelope->error.message, c.message);
      }
      // The pair is taken from the reply and not from the row. A row that expects the same odd
      // pair its route answers would pass the checks above and still fail here, until the pair is
      // in one of the two lists.
      const auto status = static_cast<unsigned>(r.status);
      EXPECT_TRUE(table_gives(status, envelope->error.code) ||
                  listed_unusual(status, envelope->error.code))
          << status << " " << envelope->error.code << " is not a pair of the table";
    }
  }

  // Members are destroyed in reverse order: the server process goes first, then the model it talks
  // to, and last the directory it runs on.
  TempDir home_;
  std::unique_ptr<ModelServer> model_;
  std::unique_ptr<ServeProcess> serve_;
};

TEST_F(ErrorRepliesTest, SessionRoutesAnswerFromTheTable) {
  // One answer that waits for the test, so the running session stays running.
  start(R"([{"kind": "text", "content": "готово", "hold": "answer"}])", "max_attachment_bytes = 16");
  const std::string idle = create_session("1-1");
  const std::string running = create_session("1-2");
  // Id 2-1 is used again below with another text to get the idempotency conflict.
  auto posted = call("POST", "/v1/sessions/" + running + "/messages",
                     R"({"command_id":"2-1","text":"жди"})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  // The id of the run that is really going. The row for call c9 needs it: with any other run id
  // the refusal would be about the run and not about the unknown call.
  const std::string run_id(json::parse(posted.body).at("run_id").as_string());
  // Once the model has the request, the run is held at its answer, so the rows that expect a busy
  // session do not race with its start.
  model_->wait_for_requests(1);
  // Two bytes fit the limit of 16, so this upload succeeds and id 3-1 is taken; a row below
  // repeats it with b.txt for the conflict. The row over the limit sends 17 bytes, one too many.
  ASSERT_EQ(
      call("POST", "/v1/sessions/" + idle + "/attachments?command_id=3-1&filename=a.txt", "hi").status,
      201);

  const std::string S = "/v1/sessions/";
  const std::string idle_s = S + idle;
  const std::string running_s = S + running;
  // Valid in form, but naming a run no session has. Three rows share it: the unknown session
  // answers 404, the idle and the running one 409. The running session's run is not stopped by it,
  // so later rows still find it going.
  const std::string stop_body = R"({"command_id":"4-1","run_id":")" + kOtherId + R"("})";
  const std::string result = R"({"text":"ok","exit":0})";
  // Some rows also fix which check comes first. The oversized tool result has 65,537 characters
  // and names a run that is not going, yet expects 400 and not 409, so size is checked before the
  // run. The file outside the session is the config that start() wrote: it exists, which makes the
  // answer 403 and not 404.
  expect_refusals({
      {"no token", "GET", "/v1/sessions", "", 401, error_code::kUnauthorized, "Bearer token required",
       true},
      {"a create with a bad command id", "POST", "/v1/sessions",
       R"({"command_id":"abc","surface":"web"})", 400, error_code::kInvalid,
       "invalid command_id or surface"},
      {"a create repeated with another surface", "POST", "/v1/sessions",
       R"({"command_id":"1-1","surface":"tui"})", 409, error_code::kIdempotencyConflict,
       "command_id reused with different payload"},
      {"a lookup of a bad id", "GET", S + "abc", "", 400, error_code::kInvalid, "invalid session id"},
      {"a lookup of an unknown session", "GET", S + kUnknownId, "", 404, error_code::kNotFound,
       "session not found"},
      {"a delete of a bad id", "DELETE", S + "abc", "", 400, error_code::kInvalid, "invalid session id"},
      {"a delete of an unknown session", "DELETE", S + kUnknownId, "", 404, error_code::kNotFound,
       "session not found"},
      {"a delete of a running session", "DELETE", running_s, "", 409, error_code::kBusy,
       "session is running"},
      {"the history of a bad id", "GET", S + "abc/history", "", 400, error_code::kInvalid,
       "invalid session id"},
      {"the history of an unknown session", "GET", S + kUnknownId + "/history", "", 404,
       error_code::kNotFound, "session not found"},
      {"the context of a bad id", "GET", S + "abc/context", "", 400, error_code::kInvalid,
       "invalid session id"},
      {"the context of an unknown session", "GET", S + kUnknownId + "/context", "", 404,
       error_code::kNotFound, "session not found"},
      {"the events of an unknown session", "GET", S + kUnknownId + "/events", "", 404,
       error_code::kNotFound, "session not found"},
      {"a message with a bad command id", "POST", idle_s + "/messages",
       R"({"command_id":"abc","text":"x"})", 400, error_code::kInvalid, "invalid id or empty message"},
      {"a blank message", "POST", idle_s + "/messages", R"({"command_id":"2-2","text":" \n "})", 400,
       error_code::kInvalid, "invalid id or empty message"},
      {"a message to an unknown session", "POST", S + kUnknownId + "/messages",
       R"({"command_id":"2-3","text":"x"})", 404, error_code::kNotFound, "session not found"},
      {"a message naming an attachment the session lacks", "POST", idle_s + "/messages",
       R"({"command_id":"2-4","text":"x","attachment_ids":[")" + kOtherId + R"("]})", 400,
       error_code::kNotFound, "attachment not found in session"},
      {"a message repeated with another text", "POST", running_s + "/messages",
       R"({"command_id":"2-1","text":"другое"})", 409, error_code::kIdempotencyConflict,
       "command_id reused with different payload"},
      {"a stop with a bad command id", "POST", idle_s + "/stop",
       R"({"command_id":"abc","run_id":")" + kOtherId + R"("})", 400, error_code::kInvalid,
       "invalid id"},
      {"a stop of an unknown session", "POST", S + kUnknownId + "/stop", stop_body, 404,
       error_code::kNotFound, "session not found"},
      {"a stop of an idle session", "POST", idle_s + "/stop", stop_body, 409, error_code::kConflict,
       "run_id is not current"},
      {"a stop of another run", "POST", running_s + "/stop", stop_body, 409, error_code::kConflict,
       "run_id is not current"},
      {"tools for a bad id", "PUT", S + "abc/tools", R"({"tools":[]})", 400, error_code::kInvalid,
       "invalid session id"},
      {"tools for an unknown session", "PUT", S + kUnknownId + "/tools", R"({"tools":[]})", 404,
       error_code::kNotFound, "session not found"},
      {"tools while a run goes", "PUT", running_s + "/tools", R"({"tools":[]})", 409,
       error_code::kRunActive, "cannot change tools while run is active"},
      {"a tool that is no definition", "PUT", idle_s + "/tools", R"({"tools":[{"bad":1}]})", 400,
       error_code::kInvalidTools, ""},
      {"a tool result for an unknown session", "POST",
       S + kUnknownId + "/runs/" + kOtherId + "/tools/c1/result", result, 404, error_code::kNotFound,
       "session not found"},
      {"a tool result over 64 KiB", "POST", idle_s + "/runs/" + kOtherId + "/tools/c1/result",
       R"({"text":")" + std::string(64 * 1024 + 1, 'x') + R"(","exit":0})", 400, error_code::kInvalid,
       "tool result exceeds 64 KiB"},
      {"a tool result for a run that is not going", "POST",
       idle_s + "/runs/" + kOtherId + "/tools/c1/result", result, 409, error_code::kToolExpired,
       "run is not active"},
      {"a tool result for a call the run never made", "POST",
       running_s + "/runs/" + run_id + "/tools/c9/result", result, 404, error_code::kNotFound,
       "tool call not found"},
      {"an upload to an unknown session", "POST",
       S + kUnknownId + "/attachments?command_id=3-2&filename=a.txt", "hi", 404, error_code::kNotFound,
       "session not found"},
      {"an upload with a bad command id", "POST", idle_s + "/attachments?command_id=abc&filename=a.txt",
       "hi", 400, error_code::kInvalid, "invalid attachment id or filename"},
      {"an upload repeated with another file", "POST",
       idle_s + "/attachments?command_id=3-1&filename=b.txt", "hi", 409,
       error_code::kIdempotencyConflict, "command_id reused with different upload"},
      {"an image that is no image", "POST", idle_s + "/attachments?command_id=3-3&filename=a.png",
       "not a png", 400, error_code::kInvalidImage, "image extension/header mismatch"},
      {"an upload over the limit", "POST", idle_s + "/attachments?command_id=3-4&filename=a.txt",
       std::string(17, 'x'), 413, error_code::kTooLarge, "attachment exceeds configured size limit"},
      {"a file of a bad id", "GET", S + "abc/file?path=/etc/hostname", "", 400, error_code::kInvalid,
       "invalid session id or path"},
      {"a file that is not there", "GET", idle_s + "/file?path=/nonexistent/file", "", 404,
       error_code::kNotFound, "file not found"},
      {"a file outside the session", "GET",
       idle_s + "/file?path=" + (home_.path() / "config/config.toml").string(), "", 403,
       error_code::kForbidden, "file does not belong to this session"},
      {"an ingest for a bad id", "POST", S + "abc/ingest", R"({"events":[{"type":"note"}]})", 400,
       error_code::kInvalid, "invalid session id"},
      {"an ingest for an unknown session", "POST", S + kUnknownId + "/ingest",
       R"({"events":[{"type":"note"}]})", 404, error_code::kNotFound, "unknown session"},
      {"an approval for a bad id", "POST", S + "abc/approvals/a1", R"({"allow":true})", 400,
       error_code::kInvalid, "invalid id"},
      {"an approval nobody waits for", "POST", idle_s + "/approvals/a1", R"({"allow":true})", 410,
       error_code::kGone, "approval is no longer pending"},
  });
  // Must stay after the rows: once the answer is let go the run can finish, and rows such as the
  // delete of a running session would no longer be refused as busy.
  model_->release("answer");
}

// No message is posted here, so the model's script can be empty.
TEST_F(ErrorRepliesTest, SettingsAndDeviceRoutesAnswerFromTheTable) {
  start("[]");
  // The profile two rows rely on: the second create of "main" must clash with it, and its delete
  // must be refused because it is the active one, though no request here selects it.
  auto created = call("POST", "/v1/providers",
                      R"({"name":"main","base_url":"http://127.0.0.1:9/v1","model":"m"})");
  ASSERT_LT(created.status, 300) << created.body;
  // The last row goes without a token and still expects the pairing code, not kUnauthorized. Both
  // answer 401, so only the code shows that the claim route itself refused and not the token
  // check.
  expect_refusals({
      {"an API path this core lacks", "GET", "/v1/nope", "", 404, error_code::kNotFound, "not found"},
      {"an empty model", "PUT", "/v1/model", R"({"model":"  "})", 400, error_code::kInvalid,
       "empty model slug"},
      {"an empty memory patch", "PUT", "/v1/memory", "{}", 400, error_code::kInvalid,
       "empty memory patch"},
      {"an unknown recall", "PUT", "/v1/memory", R"({"recall":"never"})", 400, error_code::kInvalid,
       "recall must be always|session|off"},
      {"an unknown setting", "PUT", "/v1/config", R"({"nope":1})", 400, error_code::kInvalid,
       "неизвестный ключ настройки: nope"},
      {"a second profile of one name", "POST", "/v1/providers",
       R"({"name":"main","base_url":"http://127.0.0.1:9/v1","model":"m"})", 409, error_code::kExists,
       ""},
      {"an edit of an unknown profile", "PUT", "/v1/providers/nope", R"({"model":"m"})", 404,
       error_code::kNotFound, "профиль «nope» не найден"},
      {"a delete of the active profile", "DELETE", "/v1/providers/main", "", 409, error_code::kConflict,
       ""},
      {"a bad ticket name", "GET", "/v1/tickets/..x", "", 400, error_code::kInvalid,
       "invalid ticket name"},
      {"an unknown ticket", "GET", "/v1/tickets/nope", "", 404, error_code::kNotFound,
       "ticket not found"},
      {"a revoke of an unknown device", "DELETE", "/v1/clients/" + kUnknownId, "", 404,
       error_code::kNotFound, "нет такого устройства"},
      {"a claim with no pairing open", "POST", "/v1/pair/claim", R"({"code":"123456","name":"phone"})",
       401, error_code::kPairing, "", true},
  });
}

}  // namespace
}  // namespace brelk::testing
