/*
 * Drives the scripted HTTP server with real libcurl requests and checks the bytes, headers and
 * transfer results a client sees. A typical test starts a ModelServer from a JSON script, sends
 * requests through Curl or post(), takes the event stream apart with data_payloads, delta_of or
 * assemble_calls, and may then compare server.requests() with what was sent. Replies are used up
 * as requests come, so the order of the posts in a test has to fit the order of the script. Tests
 * with threads wait for the server to log the first request before they send the next one.
 */
#include "tests/support/model_server.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/temp_dir.h"

namespace brelk::testing {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The defaults describe a POST of an empty JSON object, so a test that only wants a reply sets
// just the url. Designated initialisers must name the fields in this order.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;
  std::string body = "{}";
  long timeout_seconds = 0;  // 0: none
};

// The transfer outcome and the HTTP status are kept apart because they can disagree: a reply cut
// in the middle has status 200 with CURLE_PARTIAL_FILE, and body then holds what arrived before
// the cut.
struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  // Connections opened for this request; 0 means an already open one was reused.
  long new_connections = 0;
  std::string status_line;
  std::vector<std::string> headers;  // "Name: value" lines of the final response
  std::string body;
};

// libcurl may deliver one body in many calls and the data has no terminating null, so each piece
// is appended by length. Returning a number other than the one offered would make curl abort the
// transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Called once per header line, which includes the status line and the blank line that ends the
// head. With the line ending stripped, the blank one becomes empty and is dropped.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto* result = static_cast<HttpResult*>(out);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  if (line.rfind("HTTP/", 0) == 0) {
    result->status_line = line;  // a later head (after 100 Continue) replaces the earlier one
    result->headers.clear();
  } else if (!line.empty()) {
    result->headers.push_back(line);
  }
  return size * count;
}

// Owns one easy handle for its lifetime. Copying is deleted because two owners would clean up the
// same handle twice.
class Curl {
 public:
  Curl() {
    // A function-local static is initialised once per process, and other threads wait for it. That
    // matters because some tests build a Curl on a second thread.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    easy_ = curl_easy_init();
  }
  ~Curl() { curl_easy_cleanup(easy_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Reusing one Curl keeps its connection alive between requests.
  HttpResult perform(const HttpRequest& request) {
    HttpResult result;
    // Drops the options of the previous request, among them pointers to its body, headers and
    // result, which are gone by now. Live connections survive a reset, so keep-alive still works.
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for timeouts, which does not go well with several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // This replaces only the method word in the request line; whether a body is sent depends on
    // the POST options below.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // For other methods request.body is ignored, so a GET or DELETE goes out without the default
    // "{}".
    if (request.method == "POST") {
      // libcurl keeps this pointer instead of copying the data. The body outlives the transfer
      // because perform blocks while the caller's request is still alive. The explicit size below
      // keeps curl from measuring the body with strlen, which would stop at a null byte.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // Appending to a null list creates it, and each call returns the head to keep. With no headers
    // the list stays null, which leaves curl's own default headers in place.
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    // Long enough that a server which never answers "Expect: 100-continue"
    // fails the request timeout instead of being covered by curl going ahead.
    curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, 120000L);
    // libcurl also reads 0 as no limit, so the field's default passes through unchanged.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, request.timeout_seconds);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &result);
    // CURLOPT_FAILONERROR is not set, so a 404 or 500 still gives CURLE_OK. Tests have to check
    // status separately.
    result.code = curl_easy_perform(easy_);
    // Both getinfo calls write through a pointer to long, which is why these fields are long and
    // not int. The status is 0 if no response head arrived.
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &result.new_connections);
    // curl uses the list during the transfer without copying it, so it can be freed only now.
    curl_slist_free_all(headers);
    return result;
  }

 private:
  CURL* easy_;
};

// Uses a new Curl, and so a new connection, per call, which lets several threads call it at once.
// Tests about keep-alive hold their own Curl instead. There is no time limit: the call returns
// when the transfer ends.
HttpResult post(const ModelServer& server, std::string body = "{}") {
  Curl curl;
  return curl.perform({.url = server.base_url() + "/chat/completions", .body = std::move(body)});
}

// The value of the first response header called `name` (ASCII case-insensitive).
std::string header_of(const HttpResult& r, std::string_view name) {
  auto lower = [](std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII text can be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The ": " in the prefix keeps "X-Trace" from matching a longer name such as "X-Trace-Id". For
  // "Content-Type" the prefix is 14 characters, and the value is cut from the unlowered line, so
  // its case is kept.
  std::string prefix = lower(std::string(name)) + ": ";
  for (const auto& line : r.headers) {
    if (lower(line.substr(0, prefix.size())) == prefix) return line.substr(prefix.size());
  }
  // A missing header and an empty value look the same to the caller.
  return "";
}

// The payloads of a well-formed event stream: every event must be exactly
// "data: <payload>\n\n".
std::vector<std::string> data_payloads(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    // EXPECT is used because ASSERT needs a void function. A wrong prefix is reported, and the
    // walk goes on to the next event.
    EXPECT_EQ(body.substr(0, 6), "data: ") << body;
    auto end = body.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << body;
    // Without this exit an unterminated event would leave nothing to remove, and the loop could
    // not move on.
    if (end == std::string_view::npos) break;
    // The six characters of "data: " are skipped: for "data: {}\n\n" the end is at 8, so the
    // payload is the 2 characters from position 6.
    out.emplace_back(body.substr(6, end - 6));
    body.remove_prefix(end + 2);
  }
  return out;
}

// Throws if the payload is not JSON, as with "[DONE]", or has no first choice, as with the usage
// chunk; the exception fails the test. The result is a value because the parsed document is gone
// when the function returns.
json::value delta_of(const std::string& payload) {
  return json::parse(payload).at_pointer("/choices/0/delta");
}

TEST(ModelServerTest, TextReplyStreamsRoleReasoningContentFinishUsageAndDone) {
  ModelServer server(R"([{"kind": "text", "reasoning": "думаю", "content": ["При", "вет!"],
                          "usage": {"prompt_tokens": 7, "completion_tokens": 2, "cost": 0.0012345}}])");
  HttpResult r = post(server);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header_of(r, "Content-Type"), "text/event-stream");

  auto payloads = data_payloads(r.body);
  // One event each for the role, the reasoning, the two content pieces, the finish, the usage and
  // [DONE]: 1 + 1 + 2 + 1 + 1 + 1 = 7.
  ASSERT_EQ(payloads.size(), 7u) << r.body;
  json::value first = json::parse(payloads[0]);
  EXPECT_EQ(first.at("id"), "chatcmpl-test-1");
  EXPECT_EQ(first.at("object"), "chat.completion.chunk");
  EXPECT_EQ(first.at("model"), "test-model");
  EXPECT_EQ(first.at_pointer("/choices/0/finish_reason"), nullptr);
  EXPECT_EQ(delta_of(payloads[0]), json::parse(R"({"role": "assistant", "content": ""})"));
  EXPECT_EQ(delta_of(payloads[1]), json::parse(R"({"reasoning": "думаю"})"));
  EXPECT_EQ(delta_of(payloads[2]), json::parse(R"({"content": "При"})"));
  EXPECT_EQ(delta_of(payloads[3]), json::parse(R"({"content": "вет!"})"));
  // The finish event adds no text: its delta is empty and only finish_reason changes from null to
  // "stop".
  EXPECT_EQ(delta_of(payloads[4]), json::object{});
  EXPECT_EQ(json::parse(payloads[4]).at_pointer("/choices/0/finish_reason"), "stop");
  json::value usage = json::parse(payloads[5]);
  // Usage travels in a chunk of its own with no choices, so a client that always reads choices[0]
  // would fail on it.
  EXPECT_EQ(usage.at("choices"), json::array{});
  EXPECT_EQ(usage.at("usage"),
            json::parse(R"({"prompt_tokens": 7, "completion_tokens": 2, "cost": 0.0012345})"));
  EXPECT_EQ(payloads[6], "[DONE]");
}

// Reassembles tool calls the way a client must: by index, names and
// arguments joined, ids replaced.
struct AssembledCall {
  std::string id, name, arguments;
  // ElementsAre needs this to compare whole calls.
  bool operator==(const AssembledCall&) const = default;
};

// Writes *finish only when a chunk holds a finish_reason string. If none does, the caller's
// earlier value stays.
std::vector<AssembledCall> assemble_calls(const std::vector<std::string>& payloads,
                                          std::string* finish) {
  std::vector<AssembledCall> calls;
  for (const auto& p : payloads) {
    if (p == "[DONE]") continue;
    json::value v = json::parse(p);
    // With an error code, find_pointer returns null for a missing path instead of throwing. The
    // usage chunk needs this, as its choices list is empty.
    boost::system::error_code absent;
    // Chunks before the last choice carry finish_reason as null, which is present but is not a
    // string.
    if (auto* f = v.find_pointer("/choices/0/finish_reason", absent); f && f->is_string())
      *finish = f->as_string();
    auto* delta = v.find_pointer("/choices/0/delta/tool_calls", absent);
    if (!delta) continue;
    for (const auto& element : delta->as_array()) {
      auto index = element.at("index").to_number<std::size_t>();
      // The list grows to fit the index, so pieces may come in any order: index 2 arriving first
      // makes three entries, two of them still empty.
      if (calls.size() <= index) calls.resize(index + 1);
      const auto& o = element.as_object();
      if (o.contains("id")) calls[index].id = o.at("id").as_string();
      if (o.contains("function")) {
        const auto& fn = o.at("function").as_object();
        if (fn.contains("name")) calls[index].name += fn.at("name").as_string();
        if (fn.contains("arguments")) calls[index].arguments += fn.at("arguments").as_string();
      }
    }
  }
  return calls;
}

// Covers the ways a call can be scripted. Object arguments arrive as compact JSON, string
// arguments arrive as written with their space kept, and missing arguments become "{}". A missing
// id is generated, while a given one is kept, even an empty one.
TEST(ModelServerTest, ToolCallsReplyStreamsCallsWithUniqueIdsAndArguments) {
  ModelServer server(R"([
    {"kind": "tool_calls", "content": "Смотрю.", "calls": [
      {"name": "run", "arguments": {"command": "ls -la", "n": 1}},
      {"name": "read", "arguments": "{\"path\": \"a.txt\"}", "id": ""}]},
    {"kind": "tool_calls", "calls": [{"name": "run"}, {"name": "edit", "id": "call_custom"}]}
  ])");
  HttpResult first = post(server);
  ASSERT_EQ(first.code, CURLE_OK);
  auto payloads = data_payloads(first.body);
  // With tool calls the opening content is null, where a text reply sends an empty string.
  EXPECT_EQ(delta_of(payloads[0]), json::parse(R"({"role": "assistant", "content": null})"));
  EXPECT_EQ(delta_of(payloads[1]), json::parse(R"({"content": "Смотрю."})"));
  std::string finish;
  EXPECT_THAT(assemble_calls(payloads, &finish),
              ElementsAre(AssembledCall{"call_1_0", "run", R"({"command":"ls -la","n":1})"},
                          AssembledCall{"", "read", R"({"path": "a.txt"})"}));
  EXPECT_EQ(finish, "tool_calls");
  EXPECT_EQ(payloads.back(), "[DONE]");

  // The generated id now begins with call_2, not call_1, so ids do not repeat between replies of
  // one server.
  HttpResult second = post(server);
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_THAT(
      assemble_calls(data_payloads(second.body), &finish),
      ElementsAre(AssembledCall{"call_2_0", "run", "{}"}, AssembledCall{"call_custom", "edit", "{}"}));
}

TEST(ModelServerTest, RawFramesArriveByteExactInOrder) {
  struct Case {
    std::string frames;  // JSON list
    std::string body;
  };
  // The bodies are compared as plain bytes, since many of these frames are not complete events and
  // data_payloads would report them. In the hex case the space between digit groups adds no byte.
  const std::vector<Case> cases = {
      // [DONE] with and without its final line feed, exactly as scripted.
      {R"(["data: {\"a\":1}\n\n", "data: [DONE]\n"])", "data: {\"a\":1}\n\ndata: [DONE]\n"},
      {R"(["data: {\"a\":1}\n\n", "data: [DONE]"])", "data: {\"a\":1}\n\ndata: [DONE]"},
      {R"(["data:[DONE]\r\n\r\n", ": comment\n", "event: x\n"])",
       "data:[DONE]\r\n\r\n: comment\nevent: x\n"},
      // Bytes that are not UTF-8, a frame with its own delay, an empty frame.
      {R"([{"hex": "64617461 3a20ff0a"}, {"text": "data: 2\n", "delay_ms": 20}, ""])",
       "data: \xff\ndata: 2\n"},
      // A repeated frame, for long lines.
      {R"(["data: ", {"text": "ab", "repeat": 3}, "\n"])", "data: ababab\n"},
      // A frame held for a file that is there already goes out at once.
      {R"(["data: 1\n", {"text": "data: 2\n", "await_file": "/"}])", "data: 1\ndata: 2\n"},
  };
  std::string script = "[";
  for (const auto& c : cases) script += R"({"kind": "sse", "delay_ms": 5, "frames": )" + c.frames + "},";
  // Each case leaves a comma behind it, and the last comma is turned into the closing bracket.
  // With no cases this would overwrite the opening bracket.
  script.back() = ']';
  ModelServer server(script);
  // One server holds a reply per case, so the requests must go out in the order of the table.
  for (const auto& c : cases) {
    HttpResult r = post(server);
    EXPECT_EQ(r.code, CURLE_OK) << c.frames;
    EXPECT_EQ(r.body, c.body) << c.frames;
  }
}

// The tests compare this with times reported by the server. That works only if both read the same
// clock, as steady clocks on one Linux machine do.
std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(ModelServerTest, StampMarkersBecomeTheMomentEachFrameIsWritten) {
  ModelServer server(R"([
    {"kind": "sse", "stamp": "@T@", "frames": ["data: @T@ @T@\n\n", {"text": "data: @T@\n\n", "repeat": 2},
                                               {"text": "data: @T@\n\n", "delay_ms": 30}]},
    {"kind": "text", "stamp": "@T@", "content": ["a@T@"]}
  ])");
  // Taken before the first request and after the last reply, these two readings enclose every
  // stamp.
  const std::int64_t before = steady_now_us();
  HttpResult raw = post(server);
  HttpResult text = post(server);
  const std::int64_t after = steady_now_us();
  ASSERT_EQ(raw.code, CURLE_OK);
  ASSERT_EQ(text.code, CURLE_OK);

  std::vector<std::int64_t> stamps;
  for (const auto& payload : data_payloads(raw.body)) {
    std::istringstream words(payload);
    std::vector<std::int64_t> in_frame;
    // Reading stops at the first word that is not a number, so a marker left unreplaced at the
    // start gives an empty list, which the next check catches.
    for (std::int64_t t; words >> t;) in_frame.push_back(t);
    ASSERT_FALSE(in_frame.empty()) << payload;
    // One moment per frame, however often its marker occurs.
    for (auto t : in_frame) EXPECT_EQ(t, in_frame.front()) << payload;
    stamps.push_back(in_frame.front());
  }
  // The three frames make four events, because the second frame repeats its text: 1 + 2 + 1.
  ASSERT_EQ(stamps.size(), 4u) << raw.body;
  EXPECT_GE(stamps[0], before);
  EXPECT_LE(stamps[0], stamps[1]);
  EXPECT_LE(stamps[1], stamps[2]);
  // The frame waited its delay before it was written.
  EXPECT_GE(stamps[3], stamps[2] + 30000);
  EXPECT_LE(stamps[3], after);

  // Event 0 is the role chunk, so the first content is in event 1. What follows the "a" is the
  // stamp.
  const std::string content(delta_of(data_payloads(text.body)[1]).at("content").as_string());
  ASSERT_EQ(content.substr(0, 1), "a");
  const std::int64_t t = std::stoll(content.substr(1));
  // The text reply was requested after the raw one had ended, so its stamp cannot be earlier than
  // the last raw one.
  EXPECT_GE(t, stamps[3]);
  EXPECT_LE(t, after);
}

TEST(ModelServerTest, StatusReplyCarriesItsHeadersAndLongBody) {
  std::string page = "<html><body>";
  // Each line carries the page size so far, which makes the lines differ, so a lost or swapped
  // block would show in the comparison. The total is far more than curl delivers in one call.
  while (page.size() < 300000)
    page += "<p>Страница не найдена — " + std::to_string(page.size()) + "</p>\n";
  page += "</body></html>";
  json::array replies;
  replies.push_back(
      json::object{{"kind", "status"},
                   {"status", 404},
                   {"headers", json::array{json::array{"Content-Type", "text/html"},
                                           json::array{"X-Trace", "a"}, json::array{"X-Trace", "b"}}},
                   {"body", page}});
  replies.push_back(json::object{{"kind", "status"}, {"status", 429}, {"body", "slow down"}});
  replies.push_back(
      json::object{{"kind", "status"}, {"status", 200}, {"reason", "Fine"}, {"body", "no data here\n"}});
  // Serialising the script takes care of escaping the quotes and line feeds inside the page.
  ModelServer server(json::serialize(replies));

  HttpResult not_found = post(server);
  ASSERT_EQ(not_found.code, CURLE_OK);
  // No reason was scripted here, so the server fills in the usual phrase for the code. The third
  // reply shows that a scripted reason replaces it.
  EXPECT_EQ(not_found.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(not_found.body, page);
  EXPECT_EQ(header_of(not_found, "Content-Type"), "text/html");
  EXPECT_EQ(header_of(not_found, "Content-Length"), std::to_string(page.size()));
  // header_of would return only the first X-Trace. The superset check asks for both and leaves
  // room for headers the server adds.
  EXPECT_THAT(not_found.headers, ::testing::IsSupersetOf({"X-Trace: a", "X-Trace: b"}));

  HttpResult limited = post(server);
  EXPECT_EQ(limited.status_line, "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(limited.body, "slow down");

  HttpResult plain = post(server);
  EXPECT_EQ(plain.status_line, "HTTP/1.1 200 Fine");
  EXPECT_EQ(plain.body, "no data here\n");
}

TEST(ModelServerTest, StallHoldsTheStreamOpenThenEndsItNormally) {
  ModelServer server(R"([
    {"kind": "sse", "frames": ["data: {\"x\":1}\n\n"], "stall_ms": 300},
    {"kind": "text", "content": "после паузы", "stall_ms": 100, "head_delay_ms": 50}
  ])");
  HttpResult stalled = post(server);
  // CURLE_OK shows that the stream was ended properly after the pause; a dropped connection would
  // give CURLE_PARTIAL_FILE.
  EXPECT_EQ(stalled.code, CURLE_OK);
  EXPECT_EQ(stalled.body, "data: {\"x\":1}\n\n");
  HttpResult text = post(server);
  ASSERT_EQ(text.code, CURLE_OK);
  EXPECT_EQ(delta_of(data_payloads(text.body)[1]), json::parse(R"({"content": "после паузы"})"));
}

TEST(ModelServerTest, CutStreamIsSeenAsAnIncompleteTransfer) {
  ModelServer server(R"([
    {"kind": "sse", "frames": ["data: {\"n\":1}\n\n", "data: {\"choi"], "cut": true},
    {"kind": "text", "content": "Нач", "cut": true},
    {"kind": "text", "content": "дальше"}
  ])");
  HttpResult raw = post(server);
  EXPECT_EQ(raw.code, CURLE_PARTIAL_FILE);
  // The cut comes after the scripted frames, so even the unfinished last one arrives whole.
  EXPECT_EQ(raw.body, "data: {\"n\":1}\n\ndata: {\"choi");

  HttpResult built = post(server);
  EXPECT_EQ(built.code, CURLE_PARTIAL_FILE);
  auto payloads = data_payloads(built.body);
  ASSERT_EQ(payloads.size(), 4u) << built.body;  // role, content, finish, usage; no [DONE]
  EXPECT_EQ(delta_of(payloads[1]), json::parse(R"({"content": "Нач"})"));
  EXPECT_TRUE(json::parse(payloads[3]).as_object().contains("usage"));

  // A cut ends only its own reply; the server goes on to serve the next one.
  HttpResult after = post(server);
  EXPECT_EQ(after.code, CURLE_OK);
  EXPECT_EQ(data_payloads(after.body).back(), "[DONE]");
}

TEST(ModelServerTest, RecordsMethodPathHeadersAndBodyExactly) {
  ModelServer server(R"([{"kind": "text", "content": "1"}, {"kind": "text", "content": "2"},
                         {"kind": "text", "content": "3"}, {"kind": "text", "content": "4"}])");
  // Large enough for a body that arrives in many reads, with every kind of
  // character a chat request carries.
  std::string body =
      R"({"messages":[{"role":"user","content":"Привет \"мир\"\n\t\\ 🙂 \u0001"}],"pad":")";
  body += std::string(2 * 1024 * 1024, 'x') + "\"}";
  // Neither JSON nor UTF-8, to show that a body is recorded without being parsed or converted.
  const std::string raw_bytes = "not json \xff\xfe\x01 end";

  // All four requests share this handle. The first opens a connection, the second must reuse it,
  // the third asks for it to be closed, and the fourth must therefore open a new one.
  Curl curl;
  // Because of the Expect header curl holds the body back until the server says to continue. It
  // would wait 120 s for that, so the 60 s limit here fails first if the server stays silent.
  HttpResult first = curl.perform(
      {.url = server.base_url() + "/chat/completions?trace=1",
       .headers = {"Content-Type: application/json", "authorization: Bearer k1", "X-Dup: one",
                   "Authorization: Bearer k2", "X-Dup: two", "Expect: 100-continue"},
       .body = body,
       .timeout_seconds = 60});
  ASSERT_EQ(first.code, CURLE_OK);
  HttpResult second = curl.perform({.url = server.base_url() + "/chat/completions", .body = raw_bytes});
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.new_connections, 0) << "keep-alive connection not reused";
  HttpResult closing = curl.perform(
      {.url = server.base_url() + "/chat/completions", .headers = {"Connection: close"}});
  ASSERT_EQ(closing.code, CURLE_OK);
  EXPECT_EQ(header_of(closing, "Connection"), "close");
  HttpResult fresh = curl.perform({.url = server.base_url() + "/chat/completions"});
  ASSERT_EQ(fresh.code, CURLE_OK);
  EXPECT_EQ(fresh.new_connections, 1);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions?trace=1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.reply, 1u);
  // The body was written with JSON escapes in a raw literal, while the expected text uses C++
  // escapes. They match only once json_body has decoded the JSON.
  EXPECT_EQ(r.json_body().at_pointer("/messages/0/content"),
            "Привет \"мир\"\n\t\\ 🙂 \u0001");
  // Keeps only the headers set by this test, since curl adds its own, and checks that their order,
  // spelling and repeats survive in the log.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : r.headers) {
    if (name == "X-Dup" || name == "authorization" || name == "Authorization")
      ours.emplace_back(name, value);
  }
  EXPECT_THAT(ours, ElementsAre(std::pair<std::string, std::string>{"authorization", "Bearer k1"},
                                std::pair<std::string, std::string>{"X-Dup", "one"},
                                std::pair<std::string, std::string>{"Authorization", "Bearer k2"},
                                std::pair<std::string, std::string>{"X-Dup", "two"}));
  // Lookup by name ignores case and returns the repeated values in order.
  EXPECT_THAT(r.header_values("x-dup"), ElementsAre("one", "two"));
  EXPECT_THAT(r.header_values("Content-Length"), ElementsAre(std::to_string(body.size())));
  EXPECT_EQ(requests[1].body, raw_bytes);
  EXPECT_EQ(requests[1].reply, 2u);
  EXPECT_THAT(requests[2].header_values("connection"), ElementsAre("close"));
  EXPECT_EQ(requests[3].seq, 4u);
}

TEST(ModelServerTest, OtherRoutesGet404AndAnExhaustedScriptGets500) {
  ModelServer server(R"({"replies": [{"kind": "text", "content": "единственный"}]})");
  Curl curl;
  // This request is logged and numbered but takes no reply from the script.
  HttpResult models = curl.perform({.method = "GET", .url = server.base_url() + "/models"});
  EXPECT_EQ(models.status, 404);
  EXPECT_THAT(models.body, HasSubstr("GET /v1/models"));

  HttpResult answered = curl.perform({.url = server.base_url() + "/chat/completions"});
  EXPECT_EQ(answered.status, 200);  // the GET used no reply
  HttpResult exhausted = curl.perform({.url = server.base_url() + "/chat/completions"});
  EXPECT_EQ(exhausted.code, CURLE_OK);
  EXPECT_EQ(exhausted.status, 500);
  json::value error = json::parse(exhausted.body);
  EXPECT_EQ(error.at_pointer("/error/type"), "script_exhausted");
  // The GET was request 1 and the answered POST request 2, so the first one without a reply is
  // number 3, although only one reply was scripted.
  EXPECT_THAT(std::string(error.at_pointer("/error/message").as_string()),
              HasSubstr("no reply left for request 3 (1 replies scripted)"));
  HttpResult again = curl.perform({.url = server.base_url() + "/chat/completions"});
  EXPECT_EQ(again.status, 500);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].reply, std::nullopt);
  EXPECT_EQ(requests[1].reply, 1u);
  EXPECT_EQ(requests[2].reply, std::nullopt);
  EXPECT_EQ(requests[3].reply, std::nullopt);
}

TEST(ModelServerTest, RepliesWithAPathServeThatPathInTheOrderItsRequestsCome) {
  ModelServer server(R"([
    {"kind": "status", "status": 200, "path": "/v1/clients", "body": "first list"},
    {"kind": "status", "status": 409, "method": "POST", "path": "/v1/pair/start", "body": "started"},
    {"kind": "text", "content": "чат"},
    {"kind": "status", "status": 200, "path": "/v1/clients", "body": "never sent", "cut": true},
    {"kind": "sse", "path": "/v1/events", "frames": ["id: 1\ndata: {}\n\n"]}
  ])");
  // Built from the port because base_url() already ends in /v1, and the paths here are spelled out
  // in full as in the script.
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Curl curl;
  // The query plays no part in finding the reply, yet the log keeps it, as the last recorded path
  // shows.
  HttpResult start = curl.perform({.url = base + "/v1/pair/start?x=1"});
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(start.body, "started");
  // Takes reply 3, the first without a path; the unused reply 1 before it is passed over because
  // it belongs to another route.
  HttpResult chat = post(server);
  EXPECT_EQ(delta_of(data_payloads(chat.body)[1]), json::parse(R"({"content": "чат"})"));
  HttpResult list = curl.perform({.method = "GET", .url = base + "/v1/clients"});
  EXPECT_EQ(list.body, "first list");
  HttpResult cut = curl.perform({.method = "GET", .url = base + "/v1/clients"});
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.status, 200);
  // For a status reply, cut means that the head is sent and the body is not.
  EXPECT_EQ(cut.body, "");
  HttpResult used_up = curl.perform({.method = "GET", .url = base + "/v1/clients"});
  // The path is known but its two replies are spent, which gives 500. The DELETE below gets 404,
  // because the reply for that path is scripted for POST only.
  EXPECT_EQ(used_up.status, 500);
  HttpResult other_method = curl.perform({.method = "DELETE", .url = base + "/v1/pair/start"});
  EXPECT_EQ(other_method.status, 404);
  HttpResult events = curl.perform({.method = "GET", .url = base + "/v1/events?after=3"});
  EXPECT_EQ(events.body, "id: 1\ndata: {}\n\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 7u);
  std::vector<std::optional<std::size_t>> served;
  for (const auto& r : requests) served.push_back(r.reply);
  // Reply numbers count from 1 in script order and are listed here in request order: start took 2,
  // chat 3, the two lists 1 and 4, the next two requests none, and events 5.
  EXPECT_THAT(served, ElementsAre(2u, 3u, 1u, 4u, std::nullopt, std::nullopt, 5u));
  EXPECT_EQ(requests[6].path, "/v1/events?after=3");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    // Equal times are allowed, since two requests can fall within the same tick.
    EXPECT_GE(requests[i].ms, requests[i - 1].ms);
    EXPECT_GE(requests[i].mono_us, requests[i - 1].mono_us);
  }
  // On this process's own monotonic clock: logged before it was read back.
  const auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  EXPECT_GT(requests[0].mono_us, 0);
  EXPECT_LE(requests[6].mono_us, now_us.count());
}

// A chat request body whose last user message is `content` (a JSON value).
std::string chat_body(std::string_view content) {
  return R"({"model": "m", "messages": [{"role": "system", "content": "ты помощник"},
            {"role": "user", "content": "старый вопрос"}, {"role": "assistant", "content": "старый ответ"},
            {"role": "user", "content": )" +
         std::string(content) + R"(}, {"role": "tool", "content": "вывод", "tool_call_id": "c"}]})";
}

TEST(ModelServerTest, RepliesKeyedToAUserTextServeTheRequestsThatHoldItInAnyOrder) {
  // The first one would take every request if the whole body counted.
  ModelServer server(R"([
    {"kind": "text", "content": "никогда", "user_text": "старый вопрос"},
    {"kind": "text", "content": "для второго", "user_text": "второй"},
    {"kind": "text", "content": "для первого", "user_text": "первый"},
    {"kind": "text", "content": "для первого ещё", "user_text": "первый"},
    {"kind": "text", "content": "любому"}
  ])");
  struct Case {
    std::string content;  // of the last user message, as JSON
    std::optional<std::size_t> reply;
    std::string answer;
  };
  // The first case holds the key of replies 3 and 4 and takes 3, so the later case with the same
  // key gets 4. The fourth matches no key and takes the unkeyed reply 5. The last one has the key
  // again, but 3, 4 and 5 are spent, so it gets none.
  const std::vector<Case> cases = {
      {R"("первый вопрос")", 3u, "для первого"},
      // The texts of a message's parts count, one after another.
      {R"([{"type": "text", "text": "вот"}, {"type": "image_url", "image_url": {"url": "x"}},
           {"type": "text", "text": "и второй"}])",
       2u, "для второго"},
      {R"("снова первый")", 4u, "для первого ещё"},
      {R"("что-то ещё")", 5u, "любому"},
      {R"("первый раз ещё")", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    HttpResult r = post(server, chat_body(c.content));
    if (!c.reply) {
      EXPECT_EQ(r.status, 500) << c.content;
      // An error reply is not an event stream, so there is no delta to compare.
      continue;
    }
    ASSERT_EQ(r.status, 200) << c.content;
    json::object answer{{"content", c.answer}};
    EXPECT_EQ(delta_of(data_payloads(r.body)[1]), answer) << c.content;
  }
  // A body that is not JSON holds no user text to match, and the one reply without a key is used
  // up by now.
  HttpResult not_json = post(server, "не json");
  EXPECT_EQ(not_json.status, 500);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(requests[i].reply, cases[i].reply) << cases[i].content;
  EXPECT_EQ(requests.back().reply, std::nullopt);
}

TEST(ModelServerTest, ServesOtherConnectionsWhileAStreamStallsAndStopsOnSigterm) {
  ModelServer server(R"([
    {"kind": "sse", "frames": ["data: {\"first\":true}\n\n"], "stall_ms": 600000},
    {"kind": "text", "content": "второй"}
  ])");
  HttpResult stalled;
  // The thread writes to stalled, so it may be read only after the join.
  std::thread first([&] { stalled = post(server); });
  // Makes sure the stalling reply is taken first. Without the wait the second request could arrive
  // earlier and get the stall itself.
  server.wait_for_requests(1);

  // A server that served one connection at a time would hold this one
  // behind the ten-minute stall; the timeout turns that into a failure.
  Curl curl;
  HttpResult second = curl.perform(
      {.url = server.base_url() + "/chat/completions", .timeout_seconds = 60});
  // EXPECT and not ASSERT, because returning early would destroy a thread that was never joined,
  // and that ends the whole test program through std::terminate.
  EXPECT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(delta_of(data_payloads(second.body)[1]), json::parse(R"({"content": "второй"})"));

  // Must come before the join: the first request has no time limit and would otherwise sit out the
  // 600000 ms stall. Exit status 0 is expected even with a stream still open.
  EXPECT_EQ(server.stop(), 0);
  first.join();
  EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(stalled.body, "data: {\"first\":true}\n\n");
}

TEST(ModelServerTest, AHeldReplyWaitsForItsReleaseWhileOthersAreServed) {
  ModelServer server(R"([
    {"kind": "text", "content": "первый", "hold": "go"},
    {"kind": "text", "content": "второй"}
  ])");
  // Atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> first_done = false;
  HttpResult held;
  std::thread first([&] {
    held = post(server);
    first_done = true;
  });
  // The held reply has to be taken by the first request before the second one is sent.
  server.wait_for_requests(1);
  HttpResult second = post(server);
  EXPECT_EQ(delta_of(data_payloads(second.body)[1]), json::parse(R"({"content": "второй"})"));
  // Nothing of the first reply can have gone out: it waits for the release.
  EXPECT_FALSE(first_done);
  // The join depends on this release, since the held request has no time limit.
  server.release("go");
  first.join();
  EXPECT_EQ(held.code, CURLE_OK);
  EXPECT_EQ(delta_of(data_payloads(held.body)[1]), json::parse(R"({"content": "первый"})"));
}

// A rejected script makes the constructor throw, with the server's own message and its exit status
// in the text. Replies, calls and frames are counted from 1 in these messages.
TEST(ModelServerTest, BadScriptsFailTheStartWithTheirReason) {
  struct Case {
    std::string script, message;
  };
  const std::vector<Case> cases = {
      {"not json", "script is not valid JSON"},
      {R"({"answers": []})", "must hold only \"replies\""},
      {R"([{"kind": "sse", "frames": [], "stal_ms": 5}])", "reply 1: unknown member \"stal_ms\""},
      {R"([{"kind": "text"}, {"kind": "voice"}])", "reply 2: kind must be"},
      {R"([{"kind": "status", "status": 99}])", "status must be from 200 to 599"},
      {R"([{"kind": "status", "status": 200, "headers": [["Content-Length", "5"]]}])",
       "set by the server"},
      {R"([{"kind": "tool_calls", "calls": []}])", "calls must be a non-empty list"},
      {R"([{"kind": "tool_calls", "calls": [{"name": "a", "args": "{}"}]}])",
       "reply 1, call 1: unknown member"},
      {R"([{"kind": "sse", "frames": [{"hex": "6"}]}])", "reply 1, frame 1: hex text has an odd number"},
      {R"([{"kind": "sse", "frames": [{"text": "x", "repeat": 0}]}])",
       "reply 1, frame 1: repeat must be from 1"},
      {R"([{"kind": "status", "status": 200, "path": "v1"}])", "path must start with"},
      {R"([{"kind": "status", "status": 200, "path": "/a?b=1"}])", "hold no query"},
      {R"([{"kind": "text", "method": "GET"}])", "method needs a path"},
      {R"([{"kind": "sse", "frames": [], "stamp": ""}])", "stamp must not be empty"},
      {R"([{"kind": "status", "status": 200, "stamp": "@T@"}])", "unknown member \"stamp\""},
      {R"([{"kind": "text", "hold": "../x"}])", "hold must be a plain file name"},
      {R"([{"kind": "text", "user_text": ""}])", "user_text must not be empty"},
      {R"([{"kind": "status", "status": 200, "path": "/v1/x", "user_text": "a"}])",
       "user_text is for chat replies"},
  };
  for (const auto& c : cases) {
    try {
      ModelServer server(c.script);
      // Reached only if the constructor did not throw. It records a failure without throwing, so
      // the remaining cases still run.
      ADD_FAILURE() << "started with " << c.script;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.script;
      EXPECT_THAT(e.what(), HasSubstr("exited with 2")) << c.script;
    }
  }
}

// Runs the server program directly instead of through ModelServer, to see its exit status and both
// output streams. run_child returns once the program has ended, so the idle exit is what lets this
// test finish.
TEST(ModelServerTest, ExitsOnItsOwnAfterTheIdleTime) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the script is fully written
  // before the server starts. An empty list is a valid script.
  std::ofstream(dir.path() / "script.json") << "[]";
  auto port_file = dir.path() / "port";
  ChildResult result = run_child({model_server_exe(), "--script", (dir.path() / "script.json").string(),
                                  "--port-file", port_file.string(), "--idle-exit", "1"});
  EXPECT_EQ(result.exit_code, 0);
  std::ifstream in(port_file);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string port((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole content must match: a number without a leading zero, which rules out port 0, and one
  // line feed. Standard output must carry the same text.
  EXPECT_THAT(port, ::testing::MatchesRegex("[1-9][0-9]*\n"));
  EXPECT_EQ(result.out, port);
  EXPECT_THAT(result.err, HasSubstr("no request for 1 s, exiting"));
}

}  // namespace
}  // namespace brelk::testing
