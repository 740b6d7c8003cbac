/*
 * Checks how route patterns are filled and which paths count as API paths.
 */
#include "api/routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

// A surplus segment is dropped, and parameters without one keep their braces. `c%2F1` passes
// through unchanged, and an empty segment still uses up its parameter, which leaves `//` in the
// path.
TEST(RouteFill, ParametersInOrderLeftoversAsWritten) {
  struct Case {
    std::string_view pattern;
    std::vector<std::string_view> segments;
    std::string_view path;
  } cases[] = {
      {route::kSessions, {}, "/v1/sessions"},
      {route::kSessions, {"ignored"}, "/v1/sessions"},
      {route::kSession, {"1700000000-1"}, "/v1/sessions/1700000000-1"},
      {route::kSessionIngest, {"s-1"}, "/v1/sessions/s-1/ingest"},
      {route::kToolResult, {"s", "r", "c%2F1"}, "/v1/sessions/s/runs/r/tools/c%2F1/result"},
      {route::kToolResult, {"s"}, "/v1/sessions/s/runs/{rid}/tools/{call_id}/result"},
      {route::kSessionApproval, {"", "a"}, "/v1/sessions//approvals/a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route::fill_segments(c.pattern, c.segments), c.path) << c.pattern;
  // The template takes a string, a literal and a view side by side.
  EXPECT_EQ(route::fill(route::kToolResult, std::string("s"), "r", std::string_view("c")),
            "/v1/sessions/s/runs/r/tools/c/result");
}

TEST(RouteFill, ApiPathsAreThePrefixAndWhatLiesUnderIt) {
  EXPECT_TRUE(route::is_api_path("/v1"));
  EXPECT_TRUE(route::is_api_path("/v1/"));
  EXPECT_TRUE(route::is_api_path("/v1/nothing/here"));
  // `/v10` begins with `/v1` but does not lie under it, which is why the prefix is compared with
  // its slash.
  EXPECT_FALSE(route::is_api_path("/v10/sessions"));
  EXPECT_FALSE(route::is_api_path("/api/v1/sessions"));
  EXPECT_FALSE(route::is_api_path("/"));
}

}  // namespace
}  // namespace brelk
