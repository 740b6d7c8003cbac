/*
 * Checks the lookup with plain names, names with directories, an upper-case extension, and the
 * fallback for an unknown or absent extension.
 */
#include "base/content_type.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(ContentType, ByTheLastComponentsExtension) {
  EXPECT_EQ(content_type_for("index.html"), "text/html");
  EXPECT_EQ(content_type_for("assets/App.JS"), "text/javascript");
  EXPECT_EQ(content_type_for("a/b.css"), "text/css");
  EXPECT_EQ(content_type_for("font.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("data.bin"), "application/octet-stream");
  // The only dot is in the directory part, so "2/README" must not be taken as an extension.
  EXPECT_EQ(content_type_for("v1.2/README"), "application/octet-stream");
  EXPECT_EQ(content_type_for("Makefile"), "application/octet-stream");
}

}  // namespace
}  // namespace brelk
