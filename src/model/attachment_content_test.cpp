/*
 * Checks the JSON built for messages with attachments and the cache behaviour that shows through
 * it. Real files are written to a temporary directory and changed between calls, so the returned
 * URL reveals whether an image came from the cache or from disk.
 */
#include "model/attachment_content.h"

#include <string>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_write.h"
#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

std::string json_text(const boost::json::value& v) { return to_json_text(v); }

Part image(const std::filesystem::path& path, std::uint64_t bytes = 3) {
  return Part{"image", path.string(), "image/png", bytes, 1, 1};
}

TEST(AttachmentParts, NoPartsGiveAPlainString) {
  AttachmentImageCache cache;
  EXPECT_EQ(json_text(attachment_parts("hello", {}, true, &cache)), "\"hello\"");
}

TEST(AttachmentParts, KindsAndSwitch) {
  TempDir dir;
  auto png = dir.path() / "a.png";
  ASSERT_TRUE(write_file(png, "PNG"));
  Part file{"file", (dir.path() / "r.pdf").string(), "application/pdf", 1234, 0, 0};
  // Never written to disk, so it takes the unavailable branch; its size of 9 does not appear in
  // that notice.
  Part missing = image(dir.path() / "gone.png", 9);

  AttachmentImageCache cache;
  // One part for each branch open while the switch is on: readable image, other kind, unreadable
  // image. The code inserts type first, yet the expected text has it last, so the key order of
  // to_json_text matters here.
  auto on = attachment_parts("", {image(png), file, missing}, true, &cache);
  std::string p = png.string();
  EXPECT_EQ(json_text(on),
            "[{\"text\":\"\",\"type\":\"text\"},"
            "{\"text\":\"[изображение: " +
                p +
                " (image/png), 3 Б]\",\"type\":\"text\"},"
                "{\"image_url\":{\"url\":\"data:image/png;base64," +
                base64_encode("PNG") +
                "\"},\"type\":\"image_url\"},"
                "{\"text\":\"[вложение file: " +
                file.path +
                " (application/pdf), 1234 Б]\","
                "\"type\":\"text\"},"
                "{\"text\":\"[вложение недоступно: " +
                missing.path + "]\",\"type\":\"text\"}]");

  // A fresh cache, since the first one already holds the image and could not show whether the file
  // was read.
  AttachmentImageCache untouched;
  auto off = attachment_parts("t", {image(png), file}, false, &untouched);
  EXPECT_EQ(json_text(off),
            "[{\"text\":\"t\",\"type\":\"text\"},"
            "{\"text\":\"[вложение не отправлено: attachments выключены — image/png 3 Б]\","
            "\"type\":\"text\"},"
            "{\"text\":\"[вложение не отправлено: attachments выключены — application/pdf 1234 "
            "Б]\",\"type\":\"text\"}]");
  EXPECT_FALSE(untouched.find(png.string()));  // the file was not read
}

TEST(AttachmentParts, UnreadableImagesAreNotCached) {
  TempDir dir;
  auto png = dir.path() / "later.png";
  AttachmentImageCache cache;
  // The file does not exist yet, so this call must leave no entry behind.
  attachment_parts("", {image(png)}, true, &cache);
  EXPECT_FALSE(cache.find(png.string()));
  ASSERT_TRUE(write_file(png, "now"));
  auto v = attachment_parts("", {image(png)}, true, &cache);
  EXPECT_EQ(v.as_array().size(), 3u);
  EXPECT_EQ(*cache.find(png.string()), "data:image/png;base64," + base64_encode("now"));
}

TEST(AttachmentParts, SeventeenthImageEvictsTheFirst) {
  TempDir dir;
  AttachmentImageCache cache;
  std::vector<std::filesystem::path> files;
  // At i = 16 the cache is full, so img0 is dropped and img1 to img16 remain.
  for (int i = 0; i < 17; ++i) {
    files.push_back(dir.path() / ("img" + std::to_string(i) + ".png"));
    ASSERT_TRUE(write_file(files.back(), "old" + std::to_string(i)));
    attachment_parts("", {image(files.back())}, true, &cache);
  }
  // Files 0 and 1 now differ from what was encoded, so old or new in the URL tells cache from
  // disk.
  for (int i : {0, 1}) ASSERT_TRUE(write_file(files[i], "new" + std::to_string(i)));
  auto url_of = [&](int i) {
    auto v = attachment_parts("", {image(files[i])}, true, &cache);
    // Index 0 is the message text, 1 the description, 2 the image part.
    return std::string(v.as_array()[2].as_object().at("image_url").as_object().at("url").as_string());
  };
  // Still cached: the change is not seen. Evicted: read again.
  EXPECT_EQ(url_of(1), "data:image/png;base64," + base64_encode("old1"));
  EXPECT_EQ(url_of(0), "data:image/png;base64," + base64_encode("new0"));
  // Reading the first again evicted the oldest remaining entry, the second.
  EXPECT_EQ(url_of(1), "data:image/png;base64," + base64_encode("new1"));
}

}  // namespace
}  // namespace brelk
