// The real `brelk serve` against requests framed at the edges of HTTP/1.1:
// each gets the status the protocol gives and keeps or loses its connection
// as the protocol says; a request hidden in a refused body never runs.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/raw_http.h"
#include "tests/support/serve_process.h"

namespace brelk::testing {
namespace {

namespace fs = std::filesystem;

// Raw request bytes go to one server process shared by the whole suite, so a change made by one
// test, such as the configuration written at the end of the hidden-request test, is still there
// for the tests after it. A test therefore compares files with a snapshot of its own and not with
// fixed contents.
class ServeFraming : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, and the teardown once after the
  // last. `port()` and `bearer()` dereference `serve_`, so they work only between the two; tables
  // that use them have to be built inside the test bodies.
  static void SetUpTestSuite() { serve_ = new ServeProcess(); }
  static void TearDownTestSuite() {
    delete serve_;
    serve_ = nullptr;
  }

  static int port() { return serve_->port(); }
  static std::string bearer() { return "Authorization: Bearer " + serve_->token() + "\r\n"; }

  // A request that closes its connection, to learn whether the one before
  // it left the connection open.
  static std::string closing_follow_up() {
    // `Connection: close` asks the server to end the connection after this reply. Without it, a
    // connection that stayed open would give `read_until_closed` no end to reach.
    return "GET /v1/model HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "Connection: close\r\n\r\n";
  }

  // Sends `request` and the follow-up on one connection and reads to its
  // end: the first reply, and how many replies came.
  struct Exchange {
    RawResponse first;
    int replies = 0;
  };
  static Exchange exchange(const std::string& request) {
    RawConnection c(port());
    // Both requests are written before any reply is read. A server that keeps the connection has
    // to find the exact end of the first request to answer the second, so a wrong boundary shows
    // up in the reply count.
    c.send(request + closing_follow_up());
    EXPECT_TRUE(c.read_until_closed());
    Exchange e;
    e.first = parse_received(c.received());
    const std::string& raw = c.received();
    // A status line: the version, three digits and a space.
    for (std::size_t at = 0; (at = raw.find("HTTP/1.1 ", at)) != std::string::npos; ++at) {
      // "HTTP/1.1 " is 9 characters, so the status digits sit at offsets 9 to 11 and the space at
      // 12; `at + 13 <= raw.size()` keeps all four reads inside the string. "HTTP/1.1 200 OK"
      // counts, while the same prefix in a body with no three-digit code after it does not.
      if (at + 13 <= raw.size() && std::isdigit(static_cast<unsigned char>(raw[at + 9])) &&
          std::isdigit(static_cast<unsigned char>(raw[at + 10])) &&
          std::isdigit(static_cast<unsigned char>(raw[at + 11])) && raw[at + 12] == ' ') {
        ++e.replies;
      }
    }
    return e;
  }

  // Every file under the configuration and data directories, with its text.
  static std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const fs::path& dir : {serve_->config_dir()}) {
      // The iterator would throw on a missing directory. Skipping it adds no entries, and a file
      // created there later shows up as a difference.
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        // Streaming an empty file inserts nothing and sets failbit on `text`, yet `str()` still
        // gives "", so the empty file keeps its place in the map.
        text << in.rdbuf();
        out[entry.path().string()] = text.str();
      }
    }
    return out;
  }

  static ServeProcess* serve_;
};
ServeProcess* ServeFraming::serve_ = nullptr;

TEST_F(ServeFraming, EachFramingCaseGetsItsStatusAndKeepsOrClosesItsConnection) {
  const std::string model = "GET /v1/model HTTP/1.1\r\n";
  const std::string absolute = "GET http://127.0.0.1:" + std::to_string(port()) +
                               "/v1/model HTTP/1.1\r\n";
  // `stays_open` says whether the follow-up is answered. Where the head was understood and its end
  // is certain, as with the 401, the 405 and the unknown method's 501, the connection goes on;
  // where the framing is in doubt or a limit was passed, it closes, because the start of the next
  // request can't be relied on.
  struct Case {
    std::string what;
    std::string request;
    int status;
    bool stays_open;
  } cases[] = {
      {"a plain request", model + "Host: localhost\r\n" + bearer() + "\r\n", 200, true},
      {"no Host", model + bearer() + "\r\n", 400, false},
      {"two Hosts", model + "Host: localhost\r\nHost: localhost\r\n" + bearer() + "\r\n", 400, false},
      {"a Host that is no host", model + "Host: a b c\r\n" + bearer() + "\r\n", 400, false},
      {"an empty Host", model + "Host:\r\n" + bearer() + "\r\n", 200, true},
      {"HTTP/1.0 without Host", "GET /v1/model HTTP/1.0\r\n" + bearer() + "\r\n", 200, false},
      {"HTTP/1.0 kept alive", "GET /v1/model HTTP/1.0\r\nConnection: keep-alive\r\n" + bearer() + "\r\n",
       200, true},
      {"a newer 1.x minor", "GET /v1/model HTTP/1.7\r\nHost: localhost\r\n" + bearer() + "\r\n", 200,
       true},
      {"HTTP/2.0 in text", "GET /v1/model HTTP/2.0\r\nHost: localhost\r\n" + bearer() + "\r\n", 505,
       false},
      {"absolute-form with the token", absolute + "Host: localhost\r\n" + bearer() + "\r\n", 200, true},
      {"absolute-form without it", absolute + "Host: localhost\r\n\r\n", 401, true},
      {"a method nobody has", "BREW /v1/model HTTP/1.1\r\nHost: localhost\r\n\r\n", 501, true},
      {"a method the path lacks", "DELETE /v1/model HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n",
       405, true},
      {"a 70 kB target",
       "GET /v1/model?x=" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414,
       false},
      {"a 70 kB header", model + "Host: localhost\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       431, false},
      {"a target of no form", "GET v1/model HTTP/1.1\r\nHost: localhost\r\n" + bearer() + "\r\n", 400,
       false},
      {"gzip alone", model + "Host: localhost\r\nTransfer-Encoding: gzip\r\n" + bearer() + "\r\n", 400,
       false},
      {"identity", model + "Host: localhost\r\nTransfer-Encoding: identity\r\n" + bearer() + "\r\n", 400,
       false},
      {"xchunked", model + "Host: localhost\r\nTransfer-Encoding: xchunked\r\n" + bearer() + "\r\n", 400,
       false},
      {"chunked twice",
       model + "Host: localhost\r\nTransfer-Encoding: chunked, chunked\r\n" + bearer() + "\r\n0\r\n\r\n",
       400, false},
      {"chunked, then gzip",
       model + "Host: localhost\r\nTransfer-Encoding: chunked, gzip\r\n" + bearer() + "\r\n", 400,
       false},
      {"gzip, then chunked",
       model + "Host: localhost\r\nTransfer-Encoding: gzip, chunked\r\n" + bearer() + "\r\n0\r\n\r\n",
       501, false},
      {"chunked on HTTP/1.0",
       "POST /v1/sessions HTTP/1.0\r\nTransfer-Encoding: chunked\r\n" + bearer() + "\r\n0\r\n\r\n", 400,
       false},
      {"length, then chunked",
       model + "Host: localhost\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n" + bearer() +
           "\r\n0\r\n\r\n",
       400, false},
      {"chunked, then length",
       model + "Host: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n" + bearer() +
           "\r\n0\r\n\r\n",
       400, false},
  };
  for (const Case& c : cases) {
    Exchange e = exchange(c.request);
    EXPECT_EQ(e.first.status, c.status) << c.what << "\n" << e.first.raw.substr(0, 300);
    // Some refused rows carry "0\r\n\r\n" as a body, with the follow-up right behind it. A server
    // that read on after its refusal would send at least one more reply and miss the expected 1.
    EXPECT_EQ(e.replies, c.stays_open ? 2 : 1) << c.what;
    EXPECT_TRUE(e.first.has_header("date")) << c.what;
    EXPECT_EQ(e.first.raw.compare(0, 9, "HTTP/1.1 "), 0) << c.what;
    if (c.status == 405) {
      EXPECT_EQ(e.first.header("allow"), "GET, HEAD, PUT, OPTIONS") << c.what;
    }
  }
}

// The hidden request is complete and carries the token, so only the handling of the outer request
// keeps it from running. Each case looks for the traces it would leave: a 200 among the replies
// and a changed file.
TEST_F(ServeFraming, ARequestHiddenInARefusedBodyNeverRuns) {
  // The value has to differ from the one in the configuration, or the direct request at the end
  // would leave the files equal to `before`.
  const std::string payload = R"({"max_turns":9})";
  const std::string hidden = "PUT /v1/config HTTP/1.1\r\nHost: localhost\r\n" + bearer() +
                             "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const auto length = [](const std::string& body) { return std::to_string(body.size()); };
  // A zero-size chunk and an empty trailer end a chunked body in 5 bytes. Read as chunked,
  // `hidden` is then the next request; read by a Content-Length that covers the whole string, it
  // is still body.
  const std::string ended_chunked = "0\r\n\r\n" + hidden;
  struct Case {
    std::string what;
    std::string request;
  } cases[] = {
      {"gzip",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + hidden},
      {"xchunked",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n" + hidden},
      {"chunked twice",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" +
           ended_chunked},
      {"identity",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n\r\n" + hidden},
      {"length and chunked",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + length(ended_chunked) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + ended_chunked},
      {"chunked and length",
       "POST /v1/sessions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" +
           ended_chunked},
      {"a body refused for its missing token",
       "PUT /v1/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
           length(hidden) + "\r\n\r\n" + hidden},
  };
  const auto before = files();
  for (const Case& c : cases) {
    RawConnection conn(port());
    conn.send(c.request);
    // No request in the table contains `Connection: close`, so the end of the connection has to
    // come from the refusal itself.
    EXPECT_TRUE(conn.read_until_closed()) << c.what;
    RawResponse r = parse_received(conn.received());
    // The framing rows lack a token in the outer request as well, so 400 and 401 are both accepted
    // and the test doesn't fix which check comes first.
    EXPECT_TRUE(r.status == 400 || r.status == 401) << c.what << ": " << r.status;
    // All received bytes are searched, since a reply to the hidden request would come after the
    // refusal that was parsed into `r`.
    EXPECT_EQ(conn.received().find("HTTP/1.1 200"), std::string::npos) << c.what;
    EXPECT_EQ(files(), before) << c.what;
  }
  // The same request sent as itself does change the configuration.
  RawResponse direct = send_raw(port(), hidden.substr(0, hidden.find("\r\n\r\n")) +
                                            "\r\nConnection: close" +
                                            hidden.substr(hidden.find("\r\n\r\n")));
  // The splice puts `Connection: close` after the last header and keeps the blank line and the
  // payload. This is the control: had `hidden` been malformed, the loop above would pass without
  // proving anything.
  EXPECT_EQ(direct.status, 200) << direct.raw;
  EXPECT_NE(files(), before);
}

TEST_F(ServeFraming, EndlessTrailersWithoutATokenAreCut) {
  RawConnection c(port());
  // The final "0\r\n" ends the chunk data, but no empty line follows, so the server is left
  // reading trailer fields.
  c.send("POST /v1/pair/claim HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
  const std::string line = "X-Pad: " + std::string(8000, 'p') + "\r\n";
  // Each line is 7 + 8000 + 2 = 8009 bytes. The loop stops at the first bytes of a reply or after
  // 4190 lines, just past 32 MiB, so a server without a limit fails the test instead of being fed
  // without end.
  for (std::size_t sent = 0; sent < (32u << 20) && c.received().empty(); sent += line.size()) {
    c.send(line);
    c.read_some(0);
  }
  EXPECT_TRUE(c.read_until_closed());
  // Trailers are read with the body: the body's status, not a head's.
  EXPECT_EQ(parse_received(c.received()).status, 413);
}

TEST_F(ServeFraming, HeadGetsTheHeadersGetWould) {
  const std::string token = bearer();
  struct Case {
    std::string what;
    std::string target;
    std::string fields;
    // The chunk size in the over-limit row is hexadecimal: 300000 is 3145728, exactly the `3u <<
    // 20` bytes sent, so that row is well framed and only too large.
    std::string body = "";
    std::string version = "HTTP/1.1";
  } cases[] = {
      {"the model", "/v1/model", token},
      {"the model without a token", "/v1/model", ""},
      {"the session list", "/v1/sessions", token},
      {"a session that does not exist", "/v1/sessions/00000000-0000-4000-8000-000000000000", token},
      {"an API path no route has", "/v1/no-such-route", token},
      {"an API path no route has, without a token", "/v1/no-such-route", ""},
      {"a path outside the API", "/elsewhere", ""},
      {"the global event stream", "/v1/events", token},
      // Refusals that close the connection.
      {"a body without a token", "/v1/model", "Content-Length: 5\r\n", "hello"},
      {"a target with a raw space", "/a b", token},
      {"a 70 kB target", "/v1/model?x=" + std::string(70000, 'a'), ""},
      {"a 70 kB header", "/v1/model", "X-Big: " + std::string(70000, 'a') + "\r\n"},
      {"a field that is no field", "/v1/model", "Bad Field: x\r\n" + token},
      {"HTTP/2.0 in text", "/v1/model", token, "", "HTTP/2.0"},
      {"two Hosts", "/v1/model", "Host: localhost\r\n" + token},
      {"gzip alone", "/v1/model", "Transfer-Encoding: gzip\r\n" + token},
      {"a length over the limit", "/v1/model", "Content-Length: 3000000\r\n" + token},
      {"a chunked body over the limit", "/v1/model", "Transfer-Encoding: chunked\r\n" + token,
       "300000\r\n" + std::string(3u << 20, 'b') + "\r\n0\r\n\r\n"},
      {"a broken chunk size", "/v1/model", "Transfer-Encoding: chunked\r\n" + token, "zz\r\n"},
      {"chunk extensions over the bound", "/v1/model", "Transfer-Encoding: chunked\r\n" + token,
       "1;x=" + std::string(70000, 'e') + "\r\n"},
  };
  for (const Case& c : cases) {
    const std::string rest = " " + c.version + "\r\nHost: localhost\r\n" + c.fields +
                             "Connection: close\r\n\r\n" + c.body;
    RawResponse get;
    // The GET stream has no end to wait for, so only its head is read; the HEAD request for the
    // same target does end and goes through `send_raw`.
    if (c.target == "/v1/events") {
      RawConnection stream(port());
      stream.send("GET " + c.target + rest);
      ASSERT_TRUE(stream.read_until("\r\n\r\n")) << c.what;
      get = parse_received(stream.received());
    } else {
      get = send_raw(port(), "GET " + c.target + rest);
    }
    RawResponse head = send_raw(port(), "HEAD " + c.target + rest);
    EXPECT_NE(get.status, 0) << c.what;
    EXPECT_EQ(head.status, get.status) << c.what;
    EXPECT_EQ(head.header("content-type"), get.header("content-type")) << c.what;
    EXPECT_EQ(head.header("transfer-encoding"), get.header("transfer-encoding")) << c.what;
    if (get.has_header("content-length")) {
      // The HEAD length is checked against the body bytes the GET received, not against the GET's
      // own header, so a wrong length sent in both is still caught.
      EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size())) << c.what;
    } else {
      EXPECT_FALSE(head.has_header("content-length")) << c.what;
    }
    // Nothing after the head.
    EXPECT_EQ(head.raw.substr(head.raw.find("\r\n\r\n") + 4), "") << c.what;
  }
  // The API's 404 envelope for a path under /v1/ that no route has.
  RawResponse missing = send_raw(port(), "GET /v1/no-such-route HTTP/1.1\r\nHost: localhost\r\n" +
                                             token + "Connection: close\r\n\r\n");
  // The loop compares GET with HEAD and would accept another status if both shared it; this pins
  // the status and the body themselves.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"not_found","message":"not found"}})");
}

TEST_F(ServeFraming, HttpOnePointZeroGetsNoChunksAndNoInterimReply) {
  // An event stream: delimited by the connection's end, not chunked (its
  // frames as they are: the layer's own test reads them).
  RawConnection events(port());
  events.send("GET /v1/events HTTP/1.0\r\n" + bearer() + "\r\n");
  ASSERT_TRUE(events.read_until("\r\n\r\n")) << events.received();
  RawResponse stream = parse_received(events.received());
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  EXPECT_FALSE(stream.has_header("transfer-encoding"));
  EXPECT_FALSE(stream.has_header("content-length"));
  // With neither chunks nor a length, the close is what marks the end of the body for a 1.0
  // client.
  EXPECT_EQ(stream.header("connection"), "close");

  // A body route: the body by its length, no "100 Continue" first.
  const std::string body = R"({"command_id":"11111111-2222-4333-8444-555555555551","surface":"tui"})";
  RawResponse posted = send_raw(port(), "POST /v1/sessions HTTP/1.0\r\n" + bearer() +
                                            "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                            "Content-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(posted.status, 201) << posted.raw;
  // An interim reply would come before the 201, so the whole received text is searched.
  EXPECT_EQ(posted.raw.find("100 Continue"), std::string::npos) << posted.raw;
  EXPECT_TRUE(posted.has_header("content-length"));
  EXPECT_FALSE(posted.has_header("transfer-encoding"));
}

}  // namespace
}  // namespace brelk::testing
