/*
 * Feeds tables of request heads, targets, request lines and host values to the framing checks and
 * compares each answer with the expected one. No parser takes part: a case fills in by hand the
 * version and chunked flag that a parser would report, so a row's HeadFraming has to suit its
 * headers. The tests share only a small head builder and can run in any order.
 */
#include "http/request_framing.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// The version and chunked flag are passed beside the head, so a case varies only its headers; no
// caller here overrides the default target.
HttpRequest head_with(std::vector<HttpHeader> headers, std::string target = "/v1/model") {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

// The place of "chunked" in the list matters: "chunked, gzip" is 400, while "gzip, chunked" ends
// in it and is 501. Version 12 means 1.2 and is accepted, 9 and 20 are 505. A missing Host passes
// on version 10, yet a malformed one is 400 there too.
TEST(RequestFraming, TransferCodingsHostsAndVersions) {
  struct Case {
    std::vector<HttpHeader> headers;
    HeadFraming framing;
    unsigned status;  // 0: accepted
  } cases[] = {
      {{{"Host", "x"}}, {11, false}, 0},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, {11, true}, 0},
      {{{"Host", "x"}, {"Transfer-Encoding", "Chunked"}}, {11, true}, 0},
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "identity"}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "xchunked"}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, gzip"}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       {11, false},
       400},
      {{{"Host", "x"}, {"Transfer-Encoding", ""}}, {11, false}, 400},
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip, chunked"}}, {11, true}, 501},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, {10, true}, 400},
      {{}, {11, false}, 400},
      {{}, {10, false}, 0},
      {{{"Host", "x"}, {"Host", "x"}}, {11, false}, 400},
      {{{"Host", "a b c"}}, {11, false}, 400},
      {{{"Host", "a b c"}}, {10, false}, 400},
      {{{"Host", ""}}, {11, false}, 0},
      {{{"Host", "127.0.0.1:7420"}}, {11, false}, 0},
      {{{"Host", "[::1]:7420"}}, {11, false}, 0},
      {{{"Host", "[::1"}}, {11, false}, 400},
      {{{"Host", "x:port"}}, {11, false}, 400},
      {{{"Host", "x/y"}}, {11, false}, 400},
      {{{"Host", "ex%41mple.test"}}, {11, false}, 0},
      {{{"Host", "ex%4"}}, {11, false}, 400},
      {{{"Host", "x"}}, {12, false}, 0},
      {{{"Host", "x"}}, {20, false}, 505},
      {{{"Host", "x"}}, {9, false}, 505},
  };
  for (const auto& c : cases) {
    auto refusal = framing_refusal(head_with(c.headers), c.framing);
    // Many rows expect the same status, so the message spells out headers and version to tell
    // which one failed.
    std::string shown;
    for (const auto& h : c.headers) shown += h.name + ": " + h.value + " | ";
    shown += std::to_string(c.framing.version);
    if (c.status == 0) {
      // The streamed refusal->status is evaluated only when the expectation fails, which is when a
      // refusal exists, so an empty optional is not dereferenced.
      EXPECT_FALSE(refusal) << shown << " -> " << refusal->status;
    } else {
      // ASSERT ends the test on an empty optional, because the next line dereferences it.
      ASSERT_TRUE(refusal) << shown;
      EXPECT_EQ(refusal->status, c.status) << shown;
    }
  }
}

TEST(RequestFraming, TargetsOfTheUriGrammar) {
  // An escape is judged by its digits alone: "/index.html%00.js" passes although it decodes to a
  // NUL, which the router refuses when it falls in a path parameter.
  const std::pair<std::string, bool> targets[] = {
      {"/v1/model", true},
      {"http://127.0.0.1:1/v1/model", true},
      {"HTTPS://h/x", true},
      {"http://h", true},
      {"http://h?x=1", true},
      {"/v1/sessions/a-b_c.d~e/events?after=3&token=a%2Bb", true},
      {"/p:@!$&'()*+,;=/?q/?", true},
      {"/index.html%00.js", true},
      {"v1/model", false},
      {"*", false},
      {"h:80", false},
      {"", false},
      {"/a b", false},
      {"/a\xff", false},
      {"/caf\xc3\xa9", false},
      {"/a#frag", false},
      {"/a\"b", false},
      {"/a<b>", false},
      {"/a\\b", false},
      {"/a[0]", false},
      {"/a{b}", false},
      {"/a|b", false},
      {"/a^b", false},
      {"/a`b", false},
      {"/100%", false},
      {"/%zz", false},
      {"/%4", false},
      {"/a\x7f", false},
      {"http:///x", false},
      {"http://h x/", false},
      {"http://h\xff/", false},
      {"http://hx", true},
      {"http://hx#y", false},
  };
  for (const auto& [target, accepted] : targets) {
    EXPECT_EQ(is_request_target("GET", target), accepted) << target;
  }
  // The table has "*" refused for GET, so this shows that the method decides.
  EXPECT_TRUE(is_request_target("OPTIONS", "*"));
}

TEST(RequestFraming, RequestLinesRefusedForTheirVersion) {
  using Kind = RefusedLine::Kind;
  // A line need not be complete: "GET / HTTP/1.9" is classified without its CRLF, but "GET /
  // HTTP/1." lacks the minor digit and is malformed. A bad target outweighs a newer version, as in
  // "GET /a b HTTP/1.7".
  struct Case {
    std::string line;
    Kind kind;
  } cases[] = {
      {"GET / HTTP/1.7\r\nHost: x\r\n\r\n", Kind::kNewerMinor},
      {"GET / HTTP/1.9", Kind::kNewerMinor},
      {"GET / HTTP/1.2\r", Kind::kNewerMinor},
      {"GET / HTTP/2.0\r\n", Kind::kOtherMajor},
      {"GET / HTTP/0.9\r\n", Kind::kOtherMajor},
      // Already a version the parser takes: refused for something else.
      {"GET / HTTP/1.1\r\n", Kind::kMalformed},
      {"GET / HTTP/1.0\r\n", Kind::kMalformed},
      {"GET /a b HTTP/1.1\r\n", Kind::kMalformed},
      {"GET /a b HTTP/1.7\r\n", Kind::kMalformed},
      {"GET /a  HTTP/1.7\r\n", Kind::kMalformed},
      {"GET /\xff HTTP/1.7\r\n", Kind::kMalformed},
      {"GET / HTTP/1.7x\r\n", Kind::kMalformed},
      {"GET / HTTP/1.77\r\n", Kind::kMalformed},
      {"GET / http/1.7\r\n", Kind::kMalformed},
      {"GET / HTTP/1.", Kind::kMalformed},
      {"GET /", Kind::kMalformed},
      {"", Kind::kMalformed},
  };
  for (const Case& c : cases) {
    const RefusedLine refused = classify_refused_line(c.line);
    EXPECT_EQ(refused.kind, c.kind) << c.line;
    if (c.kind == Kind::kNewerMinor) {
      // The rows of this kind begin with "GET / HTTP/1.": method and space take offsets 0 to 3,
      // target and space 4 and 5, "HTTP/1." 6 to 12, which leaves the digit at 13.
      EXPECT_EQ(refused.minor_at, 13u) << c.line;
    }
  }
}

TEST(RequestFraming, LoopbackHosts) {
  const std::pair<std::string, bool> hosts[] = {
      {"localhost", true},
      {"LocalHost:7420", true},
      {"127.0.0.1", true},
      {"127.0.0.1:7420", true},
      {"127.1.2.3:1", true},
      {"[::1]", true},
      {"[::1]:7420", true},
      {"", true},
      {"localhost.", false},
      {"evil.test", false},
      {"evil.test:7420", false},
      {"localhost.evil.test", false},
      {"127.0.0.1.evil.test", false},
      {"10.0.0.1:7420", false},
      {"[::2]:7420", false},
      {"[::ffff:127.0.0.1]", false},
      {"0x7f.1", false},
      {"2130706433", false},
      {"[::1", false},
      {"localhost:", true},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(is_loopback_host(host), loopback) << host;
  // The authority keeps its port and ends before the "/" or "?" that follows it.
  EXPECT_EQ(target_authority("http://127.0.0.1:1/v1"), "127.0.0.1:1");
  EXPECT_EQ(target_authority("https://evil.test?x"), "evil.test");
  EXPECT_EQ(target_authority("/v1/model"), "");
}

TEST(RequestFraming, AbsoluteFormBecomesOriginForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:7420/v1/model", "/v1/model"},
      {"http://h/v1/events?token=a&after=1", "/v1/events?token=a&after=1"},
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"/plain?x", "/plain?x"},
  };
  for (const auto& [target, origin] : cases) EXPECT_EQ(origin_form(target), origin) << target;
}

}  // namespace
}  // namespace brelk
