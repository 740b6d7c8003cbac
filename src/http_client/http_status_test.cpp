/*
 * Pins the shape of a status text: the number, a space, then the phrase, where 299 keeps its
 * number without one.
 */
#include "http_client/http_status.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(HttpStatusTextTest, Phrases) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace brelk
