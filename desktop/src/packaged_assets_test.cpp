/*
 * Compares the packed table with the web build directory on disk: each built file must be found
 * and unpack to the same bytes, near-miss paths must be missed, and content types must follow the
 * file's extension.
 */
#include "packaged_assets.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "packaged_assets_table.h"
#include "platform/fs.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

TEST(PackagedAssets, EveryBuiltFileIsPackagedByteForByte) {
  const fs::path dist = BRELK_WEB_DIST;
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    // Dropping the root and forcing forward slashes turns dist/assets/a.js into "/assets/a.js",
    // the form the table stores.
    std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    const PackagedFile* file = find_packaged_file(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->path, path);
    auto plain = unpack_file(*file);
    ASSERT_TRUE(plain) << path;
    auto expected = read_file(entry.path());
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(*plain, *expected) << path;
    // Data that does not compress can come out slightly larger than it went in, hence the 64 spare
    // bytes.
    EXPECT_LT(file->size, file->plain_size + 64) << path;
  }
  // Nothing is packaged that the build did not make.
  EXPECT_EQ(packed::kFileCount, on_disk);
  EXPECT_NE(find_packaged_file("/index.html"), nullptr);
}

TEST(PackagedAssets, UnknownPathsAreNotFound) {
  // Lookup neither folds case nor resolves "..", and "/" does not stand for the index page.
  for (const char* path : {"/", "", "index.html", "/index.htm", "/index.html/", "/assets/",
                           "/../index.html", "/INDEX.HTML", "/nothing.js"}) {
    EXPECT_EQ(find_packaged_file(path), nullptr) << path;
  }
}

TEST(PackagedAssets, ContentTypesByKind) {
  EXPECT_EQ(packaged_content_type("/index.html"), "text/html");
  EXPECT_EQ(packaged_content_type("/assets/index-AbCd1234.js"), "text/javascript");
  EXPECT_EQ(packaged_content_type("/assets/index-AbCd1234.css"), "text/css");
  EXPECT_EQ(packaged_content_type("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(packaged_content_type("/assets/KaTeX_Main-Regular-AbCd1234.woff2"), "font/woff2");
}

}  // namespace
}  // namespace brelk
