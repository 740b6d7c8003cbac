/*
 * Pins down how a request's target, headers and body are taken apart. The cases run from splitting
 * the raw target, through percent and form decoding, to the JSON reader, which yields either a
 * value or a refusal with an HTTP status. Each test builds its own requests, so none depends on
 * another.
 */
#include "http/http_message.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(HttpMessage, PathQueryAndHeaders) {
  HttpRequest r{"GET", "/v1/x%20y?a=1&b=2?c", {{"X-One", "1"}, {"x-one", "2"}}, ""};
  EXPECT_EQ(r.path(), "/v1/x%20y");
  // Only the first '?' splits the target; a later one belongs to the query.
  EXPECT_EQ(r.query(), "a=1&b=2?c");
  EXPECT_EQ(*r.header("X-ONE"), "1");
  EXPECT_EQ(r.header("x-two"), nullptr);
  // No '?' yields no query at all, while a bare '?' yields one that is present but empty.
  EXPECT_FALSE((HttpRequest{"GET", "/v1/x", {}, ""}.query()));
  EXPECT_EQ((HttpRequest{"GET", "/v1/x?", {}, ""}.query()), "");
}

TEST(HttpMessage, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%2Fb%2fc"), "a/b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Malformed escapes pass through unchanged: "zz" is not hex and "%4" lacks a digit.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%D0%B6+"), "ж+");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

TEST(HttpMessage, QueryValuesAreFormDecodedAndNulIsRefused) {
  // '+' turns into a space but "%2B" into a literal plus, and the empty piece in "&&" is dropped.
  auto q = decoded_query(HttpRequest{"GET", "/s?after=5&q=a+b%2Bc&&flag&path=%D1%84", {}, ""});
  ASSERT_TRUE(q);
  std::vector<std::pair<std::string, std::string>> want = {{"after", "5"},
                                                           {"q", "a b+c"},
                                                           {"flag", ""},
                                                           {"path", "ф"}};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(decoded_query(HttpRequest{"GET", "/s?path=a%00b", {}, ""}));
  // The byte 0xFF never occurs in valid UTF-8.
  EXPECT_FALSE(decoded_query(HttpRequest{"GET", "/s?path=%ff", {}, ""}));
  EXPECT_FALSE(decoded_query(HttpRequest{"GET", "/s?pa%00th=x", {}, ""}));
}

TEST(HttpMessage, JsonBodiesNeedAJsonTypeAndJsonText) {
  struct Case {
    std::string type;
    std::string body;
    unsigned refusal;  // 0: accepted
  } cases[] = {
      {"application/json", R"({"a":1})", 0},
      {"Application/JSON; charset=utf-8", R"([])", 0},
      {"application/merge-patch+json", "{}", 0},
      {"", "{}", 415},
      {"text/plain", "{}", 415},
      {"application/jsonx", "{}", 415},
      {"application/json", "{", 400},
      {"application/json", R"({"a":1,"a":2})", 400},
      {"application/json", "", 400},
  };
  for (const auto& c : cases) {
    HttpRequest r{"PUT", "/x", {}, c.body};
    // An empty type stands for a missing header, not an empty one.
    if (!c.type.empty()) r.headers.push_back({"Content-Type", c.type});
    JsonBody body = read_json_body(r);
    if (c.refusal == 0) {
      EXPECT_TRUE(body.value) << c.type << " " << c.body;
    } else {
      // Must stop the test here, since the next check dereferences the refusal.
      ASSERT_TRUE(body.refusal) << c.type << " " << c.body;
      EXPECT_EQ(body.refusal->status, c.refusal) << c.type << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace brelk
