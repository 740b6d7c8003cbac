/*
 * Runs stream_chat_completion against a scripted local ModelServer and checks both ends: the
 * requests the server recorded, and the reply, error text, deltas and data_seen flag the caller
 * got. A test writes its script as a JSON array whose entries answer successive requests, points a
 * Config at the server, makes the call and then compares. The fixture holds the client, the
 * collected deltas and the flag, which pile up over the calls of one test. A test that checks the
 * flag after several calls must therefore clear it between them, unless it expects it to stay
 * false throughout.
 */
#include "model/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/text.h"
#include "tests/support/model_server.h"
#include "tests/support/scoped_env.h"

namespace brelk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ModelServer;
using ::testing::StartsWith;

using Deltas = std::vector<std::pair<DeltaKind, std::string>>;

// GoogleTest builds a new fixture object for each test, so neither the connection held by client_
// nor the collected deltas carry over from one test to the next. on_delta_ captures `this`, so it
// is valid only as long as the fixture.
class LlmTest : public ::testing::Test {
 protected:
  // The base URL already ends in /v1, as the recorded paths show. Everything else keeps the Config
  // defaults, so a test that depends on a limit, a header or a patch has to set it itself.
  Config config_for(const ModelServer& server) {
    Config config;
    config.base_url = server.base_url();
    config.model = "test-model";
    return config;
  }

  // Sends an empty tool list; a test that needs tools calls stream_chat_completion directly.
  // Results add to deltas_ and data_seen_ without clearing them first.
  Result<CompletionReply> call(const Config& config, const json::array& messages = kHello,
                               const StreamOptions& options = {}) {
    return stream_chat_completion(client_, config, messages, {}, on_delta_, data_seen_, options);
  }

  // One "sse" reply made of the given frames.
  static std::string sse(const std::vector<std::string>& frames, const std::string& extra = "") {
    // The frames go through the JSON serializer so that their quotes and newlines reach the server
    // intact. `extra` is pasted in raw after the frame list, so it must begin with a comma, as in
    // `,"stall_ms":4000`.
    json::array list;
    for (const auto& f : frames) list.emplace_back(f);
    return "[{\"kind\":\"sse\",\"frames\":" + json::serialize(list) + extra + "}]";
  }

  static inline const json::array kHello = {json::object{{"role", "user"}, {"content", "Привет"}}};

  LlmClient client_ = *build_llm_http_client("sk-test");
  Deltas deltas_;
  bool data_seen_ = false;
  // The text is copied, so deltas_ owns its strings after the callback has returned.
  DeltaCallback on_delta_ = [this](const StreamDelta& d) {
    deltas_.emplace_back(d.kind, std::string(d.text));
  };
};

// Two calls with the same message show the body before and after patching. The message keys are
// given as role, content, name and must leave as content, name, role.
TEST_F(LlmTest, RequestBodyKeysInByteOrderWithPatchLast) {
  ModelServer server(R"([{"kind":"text","content":"a"},{"kind":"text","content":"b"}])");
  Config config = config_for(server);
  const json::array messages = {json::object{{"role", "user"}, {"content", "x"}, {"name", "u"}}};
  ASSERT_TRUE(call(config, messages).ok());
  // The patch adds one key and overrides two that the client writes itself. "temperature" has to
  // land between "stream" and "tools", which shows that sorting happens after the patch is
  // applied.
  config.body_patch["temperature"] = 0.2;
  config.body_patch["stream"] = false;
  config.body_patch["model"] = "patched";
  // Turning usage off removes the whole "stream_options" object instead of sending it with a false
  // value.
  config.stream_usage = false;
  ASSERT_TRUE(call(config, messages).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(
      requests[0].body,
      R"({"messages":[{"content":"x","name":"u","role":"user"}],"model":"test-model","stream":true,)"
      R"("stream_options":{"include_usage":true},"tools":[]})");
  EXPECT_EQ(requests[1].body,
            R"({"messages":[{"content":"x","name":"u","role":"user"}],"model":"patched","stream":false,)"
            R"("temperature":0.2,"tools":[]})");
}

// The end marker ends the reading, and the body's end that came with it
// leaves the connection to the next call of the same client.
TEST_F(LlmTest, CallsOfOneClientShareTheirConnection) {
  ModelServer server(R"([{"kind":"text","content":"a"},{"kind":"tool_calls","calls":[{"name":"run"}]},
                         {"kind":"text","content":"c"}])");
  const Config config = config_for(server);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(config).ok()) << i;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Equal connection values mean that the later calls opened no new connection. The second reply
  // is a tool-call one, so reuse holds for both kinds of reply.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}

TEST_F(LlmTest, ToolsAreSentAndTrailingSlashesDropped) {
  ModelServer server(R"([{"kind":"text","content":"a"}])");
  Config config = config_for(server);
  // The URL now ends in "/v1///", yet the path must come out with a single slash before "chat".
  config.base_url += "///";
  const json::array tools = {
      json::object{{"type", "function"}, {"function", json::object{{"name", "run"}}}}};
  ASSERT_TRUE(stream_chat_completion(client_, config, kHello, tools, on_delta_, data_seen_).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  // Boost.JSON keeps the key order of the text it parsed, so this also checks the order on the
  // wire: "function" comes before "type" although the tool was built the other way round.
  EXPECT_EQ(json::serialize(requests[0].json_body().at("tools")),
            R"([{"function":{"name":"run"},"type":"function"}])");
}

TEST_F(LlmTest, ConfiguredHeadersAreAddedNeverReplaced) {
  ModelServer server(R"([{"kind":"text","content":"a"}])");
  Config config = config_for(server);
  // The first two names collide with headers the client sets. Both values must arrive, the
  // client's own first. The empty value needs care because libcurl drops a custom header that has
  // nothing after its colon unless it is written in the semicolon form.
  config.headers = {{"Authorization", "second"},
                    {"Content-Type", "text/plain"},
                    {"X-Empty", ""},
                    {"X-Title", "brelk тест"}};
  // Large enough that libcurl would otherwise ask for 100-continue.
  const json::array big = {json::object{{"role", "user"}, {"content", std::string(2 << 20, 'x')}}};
  ASSERT_TRUE(call(config, big).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_THAT(r.header_values("Authorization"), ElementsAre("Bearer sk-test", "second"));
  EXPECT_THAT(r.header_values("Content-Type"), ElementsAre("application/json", "text/plain"));
  EXPECT_THAT(r.header_values("X-Empty"), ElementsAre(""));
  EXPECT_THAT(r.header_values("X-Title"), ElementsAre("brelk тест"));
  EXPECT_THAT(r.header_values("User-Agent"), ElementsAre("brelk/0.1.0"));
  EXPECT_THAT(r.header_values("Accept"), ElementsAre("*/*"));
  // The 2 MiB message must go out at once, without the wait for an interim response that this
  // header would bring.
  EXPECT_TRUE(r.header_values("Expect").empty());
}

// Names and values are checked before anything is sent, so a rejected call leaves no trace at the
// server. A line break inside a value or the key would otherwise end the header early and start
// another one.
TEST_F(LlmTest, BadHeaderOrKeySendsNothing) {
  ModelServer server(R"([{"kind":"text","content":"a"}])");
  struct Case {
    std::map<std::string, std::string> headers;
    std::string key;
    std::string error;
  };
  // DEL counts as a control character just like CR and LF. A bad name is quoted in the error with
  // its control bytes escaped, so a newline shows as \x0a, while a bad key is reported without
  // being repeated.
  const std::vector<Case> cases = {
      {{{"X-A", "1\n2"}}, "sk", "недопустимое значение заголовка HTTP X-A: управляющий символ"},
      {{{"X-A", "1\r"}}, "sk", "недопустимое значение заголовка HTTP X-A: управляющий символ"},
      {{{"X-A", "\x7f"}}, "sk", "недопустимое значение заголовка HTTP X-A: управляющий символ"},
      {{{"Bad Name", "v"}}, "sk", "недопустимое имя заголовка HTTP: «Bad Name»"},
      {{{"Bad\nName", "v"}}, "sk", "недопустимое имя заголовка HTTP: «Bad\\x0aName»"},
      {{{"", "v"}}, "sk", "недопустимое имя заголовка HTTP: «»"},
      {{},
       "sk\r\nX-Injected: 1",
       "недопустимое значение заголовка HTTP Authorization: ключ API содержит управляющие символы"},
  };
  for (const auto& c : cases) {
    Config config = config_for(server);
    config.headers = c.headers;
    // The key belongs to the client, not to the Config, so each case needs its own client.
    auto client = *build_llm_http_client(c.key);
    auto reply = stream_chat_completion(client, config, kHello, {}, on_delta_, data_seen_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.error);
  }
  // Checked once after the loop: a request or a raised flag from any of the cases would still be
  // visible here.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(data_seen_);
}

// Tab is the one control character that HTTP permits inside a header value, so the check above has
// to let it through unchanged.
TEST_F(LlmTest, TabInHeaderValueIsAllowed) {
  ModelServer server(R"([{"kind":"text","content":"a"}])");
  Config config = config_for(server);
  config.headers = {{"X-A", "a\tb"}};
  ASSERT_TRUE(call(config).ok());
  EXPECT_THAT(server.requests().at(0).header_values("X-A"), ElementsAre("a\tb"));
}

// A setting made of blanks counts as missing. Both are blank in the first call and the error names
// base_url, so that one is checked first.
TEST_F(LlmTest, MissingBaseUrlOrModel) {
  Config config;
  config.base_url = "  \t";
  config.model = "";
  auto a = call(config);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().message(),
              StartsWith("не задан base_url провайдера — укажи его в конфиге (например "));
  // With a URL present the model is checked next, and the error is about the setting, not about a
  // failed connection.
  config.base_url = "http://127.0.0.1:1/v1";
  config.model = " ";
  auto b = call(config);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "не задана модель — укажи model в конфиге или `brelk model <slug>`");
}

TEST_F(LlmTest, TextReplyWithReasoningAndUsage) {
  ModelServer server(R"([{"kind":"text","reasoning":["ду","маю"],"content":["При","вет"],
      "usage":{"prompt_tokens":11,"completion_tokens":4,"cost":0.0012345,
               "prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":2}}}])");
  auto reply = call(config_for(server));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "Привет");
  EXPECT_EQ(reply->reasoning, "думаю");
  EXPECT_EQ(reply->finish_reason, "stop");
  EXPECT_EQ(reply->upstream_id, "chatcmpl-test-1");
  // The fields are prompt, cached, completion, cost and reasoning tokens, in that order. The cost
  // is held in millionths as a whole number: 0.0012345 is 1234.5 millionths and is stored as 1234.
  EXPECT_EQ(reply->usage, (ReplyUsage{11, 3, 4, 1234, 2}));
  // Fragments are reported one by one in order of arrival and not joined, unlike the reply's own
  // content and reasoning.
  EXPECT_EQ(deltas_, (Deltas{{DeltaKind::kReasoning, "ду"},
                             {DeltaKind::kReasoning, "маю"},
                             {DeltaKind::kContent, "При"},
                             {DeltaKind::kContent, "вет"}}));
  EXPECT_TRUE(data_seen_);
}

// An encrypted entry has no readable text and only sets the flag, while the summary entry beside
// it supplies the reasoning text.
TEST_F(LlmTest, ReasoningDetailsAndEncryptedReasoning) {
  ModelServer server(sse({
      R"(data: {"system_fingerprint":"fp1","choices":[{"delta":{"reasoning_details":[{"type":"reasoning.encrypted"},{"type":"reasoning.summary","summary":"кратко"}]}}]})"
      "\n\n",
      R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})"
      "\n\n",
      "data: [DONE]\n\n",
  }));
  auto reply = call(config_for(server));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->reasoning, "кратко");
  EXPECT_TRUE(reply->encrypted_reasoning);
  EXPECT_EQ(reply->fingerprint, "fp1");
  // No usage came in the stream, which leaves the default value and is not an error.
  EXPECT_EQ(reply->usage, ReplyUsage{});
}

// Arguments scripted as an object or as a string both end up as plain JSON text. The second call
// has an empty id, so it gets a made-up one, "call_1".
TEST_F(LlmTest, ToolCallsAssembledByIndex) {
  ModelServer server(R"([{"kind":"tool_calls","calls":[
      {"name":"run","arguments":{"command":"ls"}},
      {"name":"read","arguments":"{\"path\":\"a\"}","id":""}]}])");
  ToolCallIds ids;
  auto reply = call(config_for(server), kHello, {.call_ids = &ids});
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->finish_reason, "tool_calls");
  EXPECT_EQ(reply->tool_calls, (std::vector<Call>{{"call_1_0", "run", R"({"command":"ls"})"},
                                                  {"call_1", "read", R"({"path":"a"})"}}));
  EXPECT_TRUE(data_seen_);
  // Tool-call fragments set data_seen but do not go to on_delta, so the two checks differ on
  // purpose.
  EXPECT_TRUE(deltas_.empty());
}

TEST_F(LlmTest, DoneMarkerWithAndWithoutNewline) {
  const std::string hello = R"(data: {"choices":[{"delta":{"content":"hi"}}]})"
                            "\n\n";
  // The marker counts with or without the space after the colon and with a single newline. Reading
  // stops there, so the frame that follows must not add to the content.
  for (const std::string done : {"data: [DONE]\n\n", "data:[DONE]\n"}) {
    ModelServer server(sse({hello, done,
                            R"(data: {"choices":[{"delta":{"content":" ignored"}}]})"
                            "\n"}));
    auto reply = call(config_for(server));
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->content, "hi");
  }
  // Without the marker the reply is whole once a finish_reason came.
  ModelServer no_done(sse({hello, R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                                  "\n"}));
  auto ended = call(config_for(no_done));
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_EQ(ended->content, "hi");
}

TEST_F(LlmTest, TailErrorsWithTheirByteCounts) {
  // This complete frame goes ahead of every tail, so data_seen is already true when the tail
  // fails.
  const std::string hello = R"(data: {"choices":[{"delta":{"content":"hi"}}]})"
                            "\n\n";
  // Each tail lacks its newline, and the count in the error is its length in bytes: "data: [DONE]"
  // is 6 + 6 = 12. Even the end marker is not accepted without a newline.
  const std::pair<std::string, std::string> cases[] = {
      {"data: [DONE]", "стрим оборван: последний кадр не разбирается (12 байт) — ответ неполный"},
      {"data: {\"choices\"", "стрим оборван: последний кадр не разбирается (16 байт) — ответ неполный"},
      {"event: end", "стрим оборван: 10 байт хвоста без перевода строки"},
  };
  for (const auto& [tail, error] : cases) {
    ModelServer server(sse({hello, tail}));
    data_seen_ = false;
    auto reply = call(config_for(server));
    ASSERT_FALSE(reply.ok()) << tail;
    EXPECT_EQ(reply.error().message(), error);
    EXPECT_TRUE(data_seen_);
  }
  // A last frame without a newline is still used when its JSON is complete. Its "!" joins the
  // earlier "hi", and its finish_reason makes the reply whole.
  ModelServer last_frame(
      sse({hello, R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]})"}));
  auto reply = call(config_for(last_frame));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "hi!");
}

TEST_F(LlmTest, FrameThatIsNotUtf8) {
  // The frame is given in hex because the script is itself JSON text and could not carry broken
  // UTF-8. The call fails instead of replacing the bad byte, since a silent change could alter
  // tool-call arguments.
  ModelServer server(R"([{"kind":"sse","frames":[{"hex":"64 61 74 61 3a 20 22 c3 28 22 0a"}]}])");
  auto reply = call(config_for(server));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(
      reply.error().message(),
      "кадр стрима не UTF-8 (недопустимая последовательность UTF-8 из 1 байт с позиции 7) — аргументам "
      "вызова доверять нельзя");
}

TEST_F(LlmTest, IdleDeadlineReportsProgress) {
  ModelServer server(sse(
      {R"(data: {"choices":[{"delta":{"content":"Привет","tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})"
       "\n\n"},
      R"(,"stall_ms":4000)"));
  Config config = config_for(server);
  config.stream_idle_seconds = 1;
  auto reply = call(config);
  ASSERT_FALSE(reply.ok());
  // The count is in UTF-8 bytes and covers arguments as well as content: six Cyrillic letters take
  // 12 bytes and "{}" takes 2, which gives 14.
  EXPECT_EQ(reply.error().message(), "стрим молчит дольше 1 с после 14 символов");
  EXPECT_TRUE(data_seen_);
}

// Hostile servers. Ones that go quiet: one that never sends its head is
// given up at the idle limit; one that sent finish_reason and then holds the
// connection open has sent a whole reply, one that closes after content
// without either has not. One that sends a line of 100 MB is
// cut off at the line limit, and one that reports an error inside a 200
// stream has its own message shown.
TEST_F(LlmTest, HostileServers) {
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  // The server repeats the 1 MiB text 100 times, so the script stays small while the line passes
  // the 64 MiB limit.
  const json::array huge_line = {
      R"(data: {"choices":[{"delta":{"content":")",
      json::object{{"text", mebibyte}, {"repeat", 100}},
      "\"}}]}\n\n",
      "data: [DONE]\n\n",
  };
  // The error object must win over both the finish_reason in its own frame and the end marker
  // after it, and the text already received does not turn the call into a success.
  const json::array error_frames = {
      R"(data: {"id":"gen-1","choices":[{"delta":{"role":"assistant","content":"Сейчас "}}]})"
      "\n\n",
      R"(data: {"id":"gen-1","error":{"message":"Upstream error from provider: overloaded","code":502},)"
      R"("choices":[{"delta":{"content":""},"finish_reason":"error"}]})"
      "\n\n",
      "data: [DONE]\n\n",
  };
  // Comment lines only, for longer than the idle limit, then the answer.
  json::array kept_alive;
  // Six comments 400 ms apart last about 2.4 s, well over the 1 s limit, while each gap stays
  // below it. Comment lines therefore have to count as activity.
  for (int i = 0; i < 6; ++i) kept_alive.emplace_back(": keep-alive\n\n");
  kept_alive.emplace_back(R"(data: {"choices":[{"delta":{"content":"Жив"}}]})"
                          "\n\n");
  kept_alive.emplace_back(R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
                          "\n\n");
  kept_alive.emplace_back("data: [DONE]\n\n");
  struct Case {
    std::string name;
    std::string script;
    std::uint64_t idle_seconds;
    std::string error;  // empty: the reply succeeds with `content`
    std::string content;
    bool data_seen;
  };
  // The idle limit also covers the wait for the response head, as the first case shows. Cases that
  // are not about time use 60 s, so the limit cannot fire before the failure they look for.
  const std::vector<Case> cases = {
      {"no headers", R"([{"kind":"text","content":"late","head_delay_ms":30000}])", 1,
       "сервер не прислал заголовки ответа за 1 с", "", false},
      {"finish_reason then silence",
       R"([{"kind":"text","content":"Готово","done":false,"stall_ms":30000}])", 1, "", "Готово", true},
      {"a 100 MB line",
       json::serialize(json::array{json::object{{"kind", "sse"}, {"frames", huge_line}}}), 60,
       "строка стрима длиннее 64 МиБ без перевода строки — ответ прерван, сервер шлёт не SSE", "",
       false},
      {"keep-alive comments past the idle limit",
       json::serialize(
           json::array{json::object{{"kind", "sse"}, {"frames", kept_alive}, {"delay_ms", 400}}}),
       1, "", "Жив", true},
      {"closed after content without finish_reason or [DONE]",
       R"([{"kind":"text","content":["Нача","ло"],"finish_reason":null,"done":false}])", 60,
       "стрим оборван после 12 символов: сервер закрыл ответ без finish_reason и [DONE] — ответ неполный",
       "", true},
      {"error object in the stream",
       json::serialize(json::array{json::object{{"kind", "sse"}, {"frames", error_frames}}}), 60,
       "провайдер прервал ответ ошибкой: Upstream error from provider: overloaded (код 502)", "", true},
  };
  for (const auto& c : cases) {
    ModelServer server(c.script);
    Config config = config_for(server);
    config.stream_idle_seconds = c.idle_seconds;
    // The client only ever raises the flag, so without this reset a case that expects false would
    // see the value left by the one before.
    data_seen_ = false;
    auto reply = call(config);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->content, c.content) << c.name;
      EXPECT_EQ(reply->finish_reason, "stop") << c.name;
    } else {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(data_seen_, c.data_seen) << c.name;
    // Exactly one request, even after a failure: the client does not retry by itself.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// The limit applies to each silence, not to the reply as a whole, so pauses of 400 ms under a 1 s
// limit may add up freely.
TEST_F(LlmTest, DelaysBetweenChunksBelowTheLimitAreFine) {
  ModelServer server(R"([{"kind":"text","content":["a","b","c"],"delay_ms":400}])");
  Config config = config_for(server);
  config.stream_idle_seconds = 1;
  auto reply = call(config);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "abc");
}

TEST_F(LlmTest, ErrorStatusWithLongBody) {
  std::string page = "<html>";
  for (int i = 0; i < 500; ++i) page += "<p>Страница не найдена</p>";
  page += "</html>";
  json::array script = {json::object{{"kind", "status"}, {"status", 404}, {"body", page}}};
  ModelServer server(json::serialize(script));
  auto reply = call(config_for(server));
  ASSERT_FALSE(reply.ok());
  // The page is far longer than 2000, so its middle is cut out. The expected text is built with
  // the same helper, which ties this test to the limit and not to the way the cut is marked.
  EXPECT_EQ(reply.error().message(), "HTTP 404 Not Found: " + truncate_middle(page, 2000));
  EXPECT_FALSE(data_seen_);
}

TEST_F(LlmTest, StatusPhrases) {
  ModelServer server(R"([{"kind":"status","status":429,"body":"slow down"},
                          {"kind":"status","status":599,"body":""}])");
  auto first = call(config_for(server));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "HTTP 429 Too Many Requests: slow down");
  auto second = call(config_for(server));
  ASSERT_FALSE(second.ok());
  // A status without a registered phrase gets a fixed text, and an empty body still leaves the
  // colon and space at the end.
  EXPECT_EQ(second.error().message(), "HTTP 599 <unknown status code>: ");
}

TEST_F(LlmTest, BodyCutAfterAFragment) {
  ModelServer server(R"([{"kind":"text","content":["Нача","ло"],"cut":true}])");
  auto reply = call(config_for(server));
  ASSERT_FALSE(reply.ok());
  // Only the start is compared, because the rest comes from the transport. The 12 is again bytes:
  // six Cyrillic letters of two bytes each.
  EXPECT_THAT(reply.error().message(), StartsWith("стрим оборван после 12 символов: "));
  EXPECT_TRUE(data_seen_);
}

TEST_F(LlmTest, ConnectionRefusedIsTheClientsError) {
  std::string base_url;
  {
    // The server lives only for this block. Its port was really in use a moment ago and has no
    // listener once the block ends.
    ModelServer server("[]");
    base_url = server.base_url();
  }
  Config config;
  config.base_url = base_url;
  config.model = "m";
  auto reply = call(config);
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message(), HasSubstr("127.0.0.1"));
  EXPECT_FALSE(data_seen_);
}

TEST_F(LlmTest, CancelEndsAStalledStream) {
  ModelServer server(sse({R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                          "\n\n"},
                         R"(,"stall_ms":20000)"));
  CancelFlag cancel;
  // Waiting for the request first makes sure the flag goes up while the call is in progress, not
  // before it starts.
  std::thread stopper([&] {
    server.wait_for_requests(1);
    cancel.raise();
  });
  auto reply = call(config_for(server), kHello, {.cancel = &cancel});
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "cancelled");
}

TEST_F(LlmTest, ProxyFromUpperCaseVariable) {
  // The scripted server answers a proxied request too: its path is then the
  // full URL, which still ends in /chat/completions.
  ModelServer proxy(R"([{"kind":"text","content":"через прокси"}])");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The machine's own proxy settings would take precedence or exempt the host.
  testing::ScopedEnv upper("HTTP_PROXY", proxy_url.c_str());
  testing::ScopedEnv lower("http_proxy", nullptr);
  testing::ScopedEnv no_proxy("no_proxy", nullptr);
  testing::ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  Config config;
  // Names under .invalid do not resolve, so a successful reply can only have come through the
  // proxy.
  config.base_url = "http://model.invalid/v1";
  config.model = "m";
  // client_ was built with the fixture, before the variables were set, so the proxy settings must
  // be read no earlier than the call. libcurl itself ignores the upper-case HTTP_PROXY, which
  // leaves that variable to the client code.
  auto reply = call(config);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->content, "через прокси");
  EXPECT_EQ(proxy.requests().at(0).path, "http://model.invalid/v1/chat/completions");
}

}  // namespace
}  // namespace brelk
