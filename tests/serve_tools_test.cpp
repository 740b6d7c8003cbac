// Client-side tools on a real `brelk serve`: registration and its checks,
// with a tools directory of its own and the SQLite store in a temp dir.
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/fs.h"
#include "store/store_open.h"
#include "tests/support/model_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/repeat.h"
#include "tests/support/serve_api.h"
#include "tests/support/serve_config.h"
#include "tests/support/serve_process.h"
#include "tests/support/session_events.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A definition with its keys already in byte order, so the text sent is
// the compact form the server measures and stores.
std::string tool(const std::string& name, const std::string& description = "d") {
  // Name and description go in without JSON escaping, so a caller can pass an escape such as a
  // backslash and quote on purpose and know its exact length. A bare quote would break the JSON.
  return R"({"function":{"description":")" + description + R"(","name":")" + name +
         R"(","parameters":{"type":"object"}},"type":"function"})";
}

// Joins with bare commas and no white space, so size() of the result is the compact size the 32
// KiB rule is about.
std::string list_of(const std::vector<std::string>& tools) {
  std::string out = "[";
  for (std::size_t i = 0; i < tools.size(); ++i) out += (i ? "," : "") + tools[i];
  return out + "]";
}

// Names run t0, t1 and so on, so no list trips the duplicate rule by accident. The second argument
// sets the size apart from the count, which lets a case break the count rule, the size rule or
// both.
std::string many(std::size_t n, std::size_t description_bytes = 1) {
  std::vector<std::string> tools;
  for (std::size_t i = 0; i < n; ++i)
    tools.push_back(tool("t" + std::to_string(i), std::string(description_bytes, 'd')));
  return list_of(tools);
}

// The whole error body, compared byte for byte, so the code, the message and the key order are all
// pinned.
std::string tools_error(const std::string& message) {
  return R"({"error":{"code":"invalid_tools","message":")" + message + R"("}})";
}

// Each test gets its own home directory and its own server process. The tests put tools over HTTP
// through the helpers here and compare status and body.
class ToolsTest : public ::testing::Test {
 protected:
  // Tests directly on this fixture post no message, so the default model address never has to
  // answer. Config and tools directory are written before the server starts.
  explicit ToolsTest(const std::string& model_url = "http://127.0.0.1:9/v1") {
    write_serve_config(home_.path(), model_url);
    // A registry tool: its name is taken.
    const fs::path exe = home_.path() / "tools" / "fixture_tool" / "fixture_tool";
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(make_directories(exe.parent_path()));
    EXPECT_TRUE(write_file(exe, "#!/bin/sh\necho 'fixture tool: does nothing'\n"));
    // A freshly written file is not executable. This replaces the mode with read, write and
    // execute for the owner alone.
    fs::permissions(exe, fs::perms::owner_all);
    serve_ = std::make_unique<ServeProcess>(options());
  }

  // Also used by restart(), so the second process gets the same key and the same home, and with it
  // the data the first one stored.
  ServeOptions options() const {
    return ServeOptions{.env = {{"BRELK_API_KEY", "test-key"}}, .home = home_.path()};
  }

  RawResponse call(std::string_view method, const std::string& target, const std::string& body = "") {
    return api_call(*serve_, method, target, body);
  }

  std::string create_session(const std::string& command_id) {
    return create_web_session(*serve_, command_id);
  }

  // The list is pasted in as raw text, so a test controls the exact bytes sent, white space and
  // escapes included.
  RawResponse put_tools(const std::string& session, const std::string& tools) {
    return call("PUT", "/v1/sessions/" + session + "/tools", R"({"tools":)" + tools + "}");
  }

  // The explicit stop() must come first: the assignment builds the new process before it destroys
  // the old one, so without it two servers would run on one home. A failed ASSERT leaves just this
  // helper, and the calling test goes on.
  void restart() {
    int status = serve_->stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << serve_->stderr_text();
    serve_ = std::make_unique<ServeProcess>(options());
  }

  // Declared before serve_, so it is destroyed after it and the directory outlives the server
  // object using it.
  TempDir home_;
  std::unique_ptr<ServeProcess> serve_;
};

// One session serves all cases. Accepted lists can follow one another because no run is active.
TEST_F(ToolsTest, DefinitionsAreCheckedRuleByRuleTheFirstBrokenWinning) {
  const std::string session = create_session("1-1");
  // The rows pin the order of checks. many(9, 5000) breaks both count and size, and the count is
  // reported. many(7, 5000) passes the count, but its descriptions alone take 35000 bytes, over
  // 32768. Within one definition the type is checked first, then the name, then the parameters.
  // Names are 1 to 64 ASCII letters, digits or underscores, and a leading digit is fine.
  struct Case {
    std::string tools;
    std::string message;  // empty: accepted
  } cases[] = {
      {many(8), ""},
      {many(9), "at most 8 surface tools"},
      {many(9, 5000), "at most 8 surface tools"},
      {many(7, 5000), "tool definitions exceed 32 KiB"},
      {"[{}]", "only OpenAI function tools are supported"},
      {"[5]", "only OpenAI function tools are supported"},
      {R"([{"function":{"name":"a"}}])", "only OpenAI function tools are supported"},
      {R"([{"type":"code","function":{"name":"a"}}])", "only OpenAI function tools are supported"},
      {R"([{"type":"function"}])", "function.name is required"},
      {R"([{"type":"function","function":{}}])", "function.name is required"},
      {R"([{"type":"function","function":[1]}])", "function.name is required"},
      {R"([{"type":"function","function":{"name":7}}])", "function.name is required"},
      {list_of({tool("")}), "invalid function name"},
      {list_of({tool(std::string(64, 'n'))}), ""},
      {list_of({tool(std::string(65, 'n'))}), "invalid function name"},
      {list_of({tool("9_Lives_0")}), ""},
      {list_of({tool("a-b")}), "invalid function name"},
      {list_of({tool("a.b")}), "invalid function name"},
      {list_of({tool("a b")}), "invalid function name"},
      {list_of({tool("\xd0\xb6")}), "invalid function name"},
      {list_of({tool("run")}), "duplicate or core tool name"},
      {list_of({tool("ctx")}), "duplicate or core tool name"},
      {list_of({tool("fixture_tool")}), "duplicate or core tool name"},
      {list_of({tool("same"), tool("same")}), "duplicate or core tool name"},
      {R"([{"type":"function","function":{"name":"a"}}])", "function.parameters.type must be object"},
      {R"([{"type":"function","function":{"name":"a","parameters":{}}}])",
       "function.parameters.type must be object"},
      {R"([{"type":"function","function":{"name":"a","parameters":{"type":"string"}}}])",
       "function.parameters.type must be object"},
      {R"([{"type":"function","function":{"name":"a","parameters":"object"}}])",
       "function.parameters.type must be object"},
      // The first definition that breaks a rule decides, not the gravest rule.
      {list_of({tool("ok"), R"({"type":"function","function":{"name":"a"}})", "{}"}),
       "function.parameters.type must be object"},
      {list_of({tool("ok"), "{}", tool("run")}), "only OpenAI function tools are supported"},
  };
  for (const Case& c : cases) {
    auto r = put_tools(session, c.tools);
    if (c.message.empty()) {
      // Some lists run to tens of thousands of bytes, so failure output is cut to the first 200.
      EXPECT_EQ(r.status, 200) << c.tools.substr(0, 200) << " " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.tools.substr(0, 200);
      EXPECT_EQ(r.body, tools_error(c.message)) << c.tools.substr(0, 200);
    }
  }
}

TEST_F(ToolsTest, TheLimitIsTheCompactFormOf32KiB) {
  const std::string session = create_session("1-1");
  // The size of everything except the description, here 93 bytes. A description of 32768 - 93 =
  // 32675 bytes then lands exactly on the limit, which is still accepted, and one byte more is
  // refused.
  const std::size_t base = list_of({tool("t", "")}).size();
  const std::string exact = list_of({tool("t", std::string(32768 - base, 'd'))});
  ASSERT_EQ(exact.size(), 32768u);
  const std::string over = list_of({tool("t", std::string(32769 - base, 'd'))});
  EXPECT_EQ(put_tools(session, exact).status, 200);
  auto refused = put_tools(session, over);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, tools_error("tool definitions exceed 32 KiB"));
  // White space of the request does not count; escapes that JSON needs do.
  std::string spaced = exact;
  // Adds 5 bytes after the opening bracket and, next, 3 before the closing one, so 32776 bytes are
  // sent. Acceptance shows that the size is taken from the rewritten form.
  spaced.insert(1, "\n    ");
  spaced.insert(spaced.size() - 1, "\n  ");
  EXPECT_EQ(put_tools(session, spaced).status, 200);
  // The escaped quote stays two bytes in the compact form: 32767 + 2 = 32769, one over. Counted as
  // one character it would have fitted.
  const std::string escaped = list_of({tool("t", std::string(32768 - base - 1, 'd') + "\\\"")});
  EXPECT_EQ(put_tools(session, escaped).status, 400);
  // Six bytes are sent for the escape but two are stored: 32766 + 2 = 32768, just within the
  // limit.
  const std::string unescaped = list_of({tool("t", std::string(32768 - base - 2, 'd') + "\\u00e9")});
  EXPECT_EQ(put_tools(session, unescaped).status, 200) << "é is written as two raw bytes";
}

TEST_F(ToolsTest, ChecksComeBeforeTheSessionIsLookedUp) {
  // Well formed but belonging to no session, so it passes the id check and fails only at the
  // lookup.
  const std::string unknown = "0b5b2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d";
  // Both the id and the list are bad here, and the id is reported, so its form is checked before
  // the tools.
  auto bad_id = put_tools("abc", "[{}]");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, R"({"error":{"code":"invalid","message":"invalid session id"}})");
  EXPECT_EQ(put_tools(unknown, "[{}]").body, tools_error("only OpenAI function tools are supported"));
  // An empty list breaks no rule, so this request gets as far as the lookup.
  auto missing = put_tools(unknown, "[]");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"session not found"}})");
  // Bodies that do not fit are the HTTP layer's.
  for (std::string body : {"{}", R"({"tools":{}})", R"({"tools":"x"})", "[]"}) {
    // The session is unknown too, so 422 instead of 404 shows that the body's shape is checked
    // before the lookup.
    auto r = call("PUT", "/v1/sessions/" + unknown + "/tools", body);
    EXPECT_EQ(r.status, 422) << body;
  }
}

TEST_F(ToolsTest, TheListComesBackSortedAndOutlivesARestart) {
  const std::string session = create_session("1-1");
  // Keys are out of order at every level, inside the array too. The expected form sorts the keys
  // of each object, keeps array elements in place and keeps the unknown key x_extra.
  const std::string sent =
      R"([{"type":"function","x_extra":[3,1.5,{"b":1,"a":2}],"function":{"parameters":{"type":"object","required":["q"]},"name":"lookup","description":"ищет"}}])";
  const std::string sorted =
      R"([{"function":{"description":"ищет","name":"lookup","parameters":{"required":["q"],"type":"object"}},"type":"function","x_extra":[3,1.5,{"a":2,"b":1}]}])";
  auto r = put_tools(session, sent);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"tools":)" + sorted + "}");

  // An empty list is a stored entry, not an absent one, which the contains check below relies on.
  const std::string other = create_session("1-2");
  auto empty = put_tools(other, "[]");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"tools":[]})");

  restart();
  // Reads the store directly, after one clean exit and a new start on the same home.
  auto opened = open_store(home_.path() / "data" / "surface-api");
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->store.surface_tools.contains(session));
  ASSERT_TRUE(opened->store.surface_tools.contains(other));
  EXPECT_TRUE(opened->store.surface_tools.at(other).empty());
  // Boost.JSON compares objects without regard to key order, so this checks content; the byte
  // order was checked on the response above.
  EXPECT_EQ(opened->store.surface_tools.at(session)[0], json::parse(sorted).as_array()[0]);
}

std::string tool_call_reply(const std::string& name, const std::string& arguments) {
  // The arguments are themselves JSON text held in a string, so serializing the object adds the
  // escapes they need.
  json::object call{{"name", name}, {"arguments", arguments}};
  return json::serialize(json::object{{"kind", "tool_calls"}, {"calls", json::array{call}}});
}

// Started before the server, which is configured with its address.
struct ScriptedModel {
  // The replies are used in order: the first request gets the tool call, the second, which carries
  // the tool's result, gets the closing text.
  std::unique_ptr<ModelServer> model_ = std::make_unique<ModelServer>(
      "[" + tool_call_reply("lookup", R"({"q":"brelk"})") + R"(,{"kind":"text","content":"нашёл"}])");
};

// The order of the bases matters. ScriptedModel is built first, so model_ exists when base_url()
// is read for ToolsTest; swapped, the constructor would use a pointer not yet initialized. On
// teardown the server goes before the model.
class ToolCallsTest : public ScriptedModel, public ToolsTest {
 protected:
  ToolCallsTest() : ToolsTest(model_->base_url()) {}

  RawResponse post(const std::string& session, const std::string& command_id, const std::string& text) {
    return call("POST", "/v1/sessions/" + session + "/messages",
                R"({"command_id":")" + command_id + R"(","text":")" + text + R"("})");
  }
  // The body is passed as raw text so that tests can send results of the wrong shape.
  RawResponse result(const std::string& session, const std::string& run, const std::string& call_id,
                     const std::string& body) {
    return call("POST", "/v1/sessions/" + session + "/runs/" + run + "/tools/" + call_id + "/result",
                body);
  }
};

TEST_F(ToolCallsTest, TheModelCallsTheClientsToolAndGetsItsAnswer) {
  const std::string session = create_session("1-1");
  const std::string registered = list_of({tool("lookup", "ищет")});
  ASSERT_EQ(put_tools(session, registered).status, 200);
  // Both streams are opened before the message is posted, so events of the run are not missed. One
  // is bound to the session; the other, without a session, is used for session.updated.
  SessionEvents events(serve_->port(), serve_->token(), session);
  SessionEvents updates(serve_->port(), serve_->token());
  auto posted = post(session, "1-2", "найди");
  ASSERT_EQ(posted.status, 202) << posted.body;
  // The message is answered with 202 while the run goes on, and this id ties the later events and
  // results to it.
  const std::string run(json::parse(posted.body).at("run_id").as_string());

  json::value requested = events.next("tool.requested");
  ASSERT_FALSE(requested.is_null()) << serve_->stderr_text();
  EXPECT_EQ(requested.at("run_id"), run.c_str());
  EXPECT_EQ(requested.at("name"), "lookup");
  // The args arrive as a string of JSON, parsed here so that spacing does not matter.
  EXPECT_EQ(json::parse(std::string(requested.at("args").as_string())), json::parse(R"({"q":"brelk"})"));
  const std::string call_id(requested.at("call_id").as_string());

  // While the run waits: the same list again is fine, another one is not.
  EXPECT_EQ(put_tools(session, registered).status, 200);
  // Only the description differs, and that is enough to count as a change.
  auto changed = put_tools(session, list_of({tool("lookup", "другое")}));
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body,
            R"({"error":{"code":"run_active","message":"cannot change tools while run is active"}})");
  auto unknown = result(session, run, "no_such_call", R"({"text":"x","exit":0})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":{"code":"not_found","message":"tool call not found"}})");
  // The exit code must be a whole number that fits a signed 32-bit integer; 2147483648 is one
  // above the maximum. Both fields are required. A refused body does not use up the call, since
  // the valid answer below is still accepted.
  for (std::string body : {R"({"text":"x","exit":2147483648})", R"({"text":"x","exit":1.5})",
                           R"({"text":"x"})", R"({"exit":0})", R"({"text":5,"exit":0})"}) {
    EXPECT_EQ(result(session, run, call_id, body).status, 422) << body;
  }

  // A negative exit code is a valid answer, and the run still finishes with status ok.
  auto answered = result(session, run, call_id, R"({"text":"три совпадения","exit":-1})");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.body, R"({"accepted":true})");
  json::value finished = events.next("run.finished");
  ASSERT_FALSE(finished.is_null());
  EXPECT_EQ(finished.at("status"), "ok");

  // The second request is the one that hands the client's answer back to the model, as the last
  // message and under the same call id.
  auto requests = model_->wait_for_requests(2);
  const json::value second = requests[1].json_body();
  const json::array& messages = second.at("messages").as_array();
  const json::object& last = messages.back().as_object();
  EXPECT_EQ(last.at("role"), "tool");
  EXPECT_EQ(last.at("tool_call_id"), call_id.c_str());
  // Looks for the text inside the serialized content, so it may be wrapped in more. Serializing
  // leaves Cyrillic as raw UTF-8, so the search can match.
  EXPECT_NE(json::serialize(last.at("content")).find("три совпадения"), std::string::npos)
      << json::serialize(last);

  // The run is over once the session is idle again, which is announced
  // after run.finished.
  for (;;) {
    // Updates for other states are skipped until the idle one. A null event fails the test instead
    // of looping on.
    json::value updated = updates.next("session.updated");
    ASSERT_FALSE(updated.is_null());
    const json::object& record = updated.at("session").as_object();
    if (record.at("id") == session.c_str() && record.at("state") == "idle") break;
  }

  // After the run: the first answer still answers repeats, another is refused.
  EXPECT_EQ(result(session, run, call_id, R"({"text":"три совпадения","exit":-1})").status, 200);
  auto different = result(session, run, call_id, R"({"text":"другое","exit":-1})");
  EXPECT_EQ(different.status, 409);
  EXPECT_EQ(
      different.body,
      R"({"error":{"code":"result_conflict","message":"different tool result already accepted"}})");
  // An unknown call gave 404 while the run was active; with the run over, the answer is that it
  // has expired.
  auto stale = result(session, run, "other_call", R"({"text":"x","exit":0})");
  EXPECT_EQ(stale.body, R"({"error":{"code":"tool_expired","message":"run is not active"}})");
  // The same list that got 409 during the run is accepted now that the session is idle.
  EXPECT_EQ(put_tools(session, list_of({tool("lookup", "другое")})).status, 200);
  // Repeated, conflicting and late results caused no further request to the model.
  EXPECT_EQ(model_->requests().size(), 2u);
}

}  // namespace
}  // namespace brelk::testing
