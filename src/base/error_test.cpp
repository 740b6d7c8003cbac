#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Error, DebugFormQuotesAndEscapes) {
  EXPECT_EQ(Error("ключ \"k\" \\ x\n").debug_form(), "\"ключ \\\"k\\\" \\\\ x\\n\"");
  EXPECT_EQ(Error::os(ENOENT, "No such file or directory").debug_form(),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST(Result, CarriesValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("нет");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "нет");
  Status s;
  EXPECT_TRUE(s);
}

}  // namespace
}  // namespace brelk
