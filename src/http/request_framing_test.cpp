#include "http/request_framing.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

HttpRequest head_with(std::vector<HttpHeader> headers, std::string target = "/v1/model") {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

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
    std::string shown;
    for (const auto& h : c.headers) shown += h.name + ": " + h.value + " | ";
    shown += std::to_string(c.framing.version);
    if (c.status == 0) {
      EXPECT_FALSE(refusal) << shown << " -> " << refusal->status;
    } else {
      ASSERT_TRUE(refusal) << shown;
      EXPECT_EQ(refusal->status, c.status) << shown;
    }
  }
}

TEST(RequestFraming, TargetForms) {
  const std::pair<std::string, bool> targets[] = {
      {"/v1/model", true},   {"http://127.0.0.1:1/v1/model", true},
      {"HTTPS://h/x", true}, {"v1/model", false},
      {"*", false},          {"h:80", false},
  };
  for (const auto& [target, accepted] : targets) {
    EXPECT_EQ(!framing_refusal(head_with({{"Host", "x"}}, target), {}), accepted) << target;
  }
  HttpRequest options = head_with({{"Host", "x"}}, "*");
  options.method = "OPTIONS";
  EXPECT_FALSE(framing_refusal(options, {}));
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
