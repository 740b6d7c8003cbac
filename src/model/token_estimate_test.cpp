#include "model/token_estimate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace brelk {
namespace {

struct EstimateCase {
  const char* json;
  std::uint64_t tokens;
};

TEST(EstimateTokensTest, Table) {
  const EstimateCase cases[] = {
      {R"({"role":"user","content":"hello"})", 15},
      {R"("")", 1},
      {R"("абвгде")", 5},  // 12 bytes
      {R"("ab")", 1},
      {R"("abc")", 2},
      {R"({"type":"image_url"})", 4096},
      {R"({"type":"image"})", 7},
      {R"([])", 0},
      {R"({})", 0},
      {R"([null, 1, true])", 3},
      {R"(false)", 1},
      {R"(-2.5)", 1},
      {R"(18446744073709551615)", 1},
      // The image rule wins over every other member, however long its data.
      {R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
       4096},
      // Only the exact string counts as an image part.
      {R"({"type":"IMAGE_URL"})", 4 / 3 + (9 / 3 + 1) + 4},
      {R"({"type":["image_url"]})", 4 / 3 + (9 / 3 + 1) + 4},
      // An image part inside a message's content array costs 4096 there.
      {R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"x"}}]})",
       7 + (7 / 3 + (4 / 3 + 2 + 4) + (4 / 3 + 1 + 4) + 4096 + 4)},
      // Nested objects add their own key costs.
      {R"({"a":{"bcd":null}})", 0 + (1 + 1 + 4) + 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(estimate_tokens(boost::json::parse(c.json)), c.tokens) << c.json;
  }
}

}  // namespace
}  // namespace brelk
