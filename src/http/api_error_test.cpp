#include "http/api_error.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

TEST(ApiError, EnvelopeIsCompactJsonWithTheStatus) {
  HttpResponse r = api_error(404, "not_found", "session not found").response();
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"session not found"}})");
  ASSERT_NE(r.header("content-type"), nullptr);
  EXPECT_EQ(*r.header("content-type"), "application/json");
  EXPECT_EQ(r.headers.size(), 1u);
}

TEST(ApiError, MessagesSurviveEscapingByteForByte) {
  const std::string message = "say \"hi\" \\ path\nnext\tline — модель «x» \x01";
  HttpResponse r = api_error(400, "invalid", message).response();
  auto parsed = boost::json::parse(r.body);
  EXPECT_EQ(parsed.at("error").at("message").as_string(), message);
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
}

TEST(ApiError, UnauthorizedAndPairingRefusalsDifferOnlyInCodeAndMessage) {
  HttpResponse a = unauthorized_response();
  HttpResponse p = pairing_error(401, "pairing", "код неверен");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(a.body, R"({"error":{"code":"unauthorized","message":"Bearer token required"}})");
  EXPECT_EQ(p.status, a.status);
  EXPECT_EQ(p.body, R"({"error":{"code":"pairing","message":"код неверен"}})");
  EXPECT_EQ(*p.header("content-type"), *a.header("content-type"));
}

}  // namespace
}  // namespace brelk
