/*
 * Checks the encoder against known pairs that cover each padding length and both non-alphanumeric
 * digits, then across the boundary between two encoder calls.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string_view("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, LongInputsEncodeAsTheirThreeByteGroups) {
  // 3,145,728 bytes divide evenly by three, so this part encodes without "=" and the two encodings
  // can be joined.
  std::string a(3u << 20, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 31 % 251);
  std::string b = "tail!";
  EXPECT_EQ(base64_encode(a + b), base64_encode(a) + base64_encode(b));
}

}  // namespace
}  // namespace brelk
