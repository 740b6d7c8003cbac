/*
 * Fills temporary directories with small hand-made files and compares the collected parts and
 * notes with exact lists, order included. The image builders emit just enough header for the
 * dimensions to be read, which also fixes the byte sizes the tests expect.
 */
#include "exec/attachments.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace brelk {

// GoogleTest finds this by the argument's type, so it must stay outside the unnamed namespace,
// where that lookup would not see it.
void PrintTo(const Part& p, std::ostream* os) {
  *os << "{" << p.kind << ", " << p.path << ", " << p.mime << ", " << p.bytes << ", " << p.width << "x"
      << p.height << "}";
}

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// PNG stores numbers big-endian. The result is 29 bytes: signature 8, length 4, "IHDR" 4,
// dimensions 8 and 5 more. The explicit length 5 keeps the zero bytes, at which a plain literal
// would be cut.
std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) +
         std::string("\x08\x06\0\0\0", 5);
}

// GIF stores its dimensions little-endian; 6 + 4 gives 10 bytes.
std::string gif(std::uint16_t w, std::uint16_t h) {
  return std::string("GIF89a") + static_cast<char>(w & 0xFF) + static_cast<char>(w >> 8) +
         static_cast<char>(h & 0xFF) + static_cast<char>(h >> 8);
}

// A failed ASSERT_TRUE returns from this helper only, so the calling test goes on.
void put(const std::filesystem::path& p, const std::string& content) {
  ASSERT_TRUE(write_file(p, content)) << p;
}

TEST(CollectAttachments, MissingDirectoryGivesNothing) {
  TempDir dir;
  auto c = collect_attachments(dir.path() / "missing", 1000);
  EXPECT_TRUE(c.parts.empty());
  EXPECT_TRUE(c.notes.empty());
}

TEST(CollectAttachments, OrderKindsAndSilentSkips) {
  TempDir dir;
  const auto& d = dir.path();
  put(d / "b.png", png(2, 3));
  put(d / "a.png", png(4, 5));
  put(d / "C.png", png(6, 7));
  put(d / "SHOT.PNG", png(8, 9));
  put(d / "anim.gif", gif(10, 11));
  put(d / "sound.mp3", "not really mp3");
  put(d / "doc.pdf", "%PDF-1.4");
  put(d / ".png", png(1, 1));  // no extension
  put(d / "notes.txt", "text");
  put(d / "noext", "x");
  ASSERT_TRUE(make_directories(d / "sub"));
  put(d / "sub" / "inner.png", png(1, 1));
  ASSERT_TRUE(make_directories(d / "dir.png"));
  // A followed link yields a part with its own path but the target's size and dimensions; a
  // dangling one is skipped without a note.
  std::filesystem::create_symlink(d / "a.png", d / "link.png");
  std::filesystem::create_symlink(d / "gone.png", d / "dangling.png");

  auto c = collect_attachments(d, 1000);
  EXPECT_TRUE(c.notes.empty());
  // Byte order puts capitals before small letters, so "SHOT.PNG" precedes "a.png". Its capital
  // extension is still recognised.
  std::vector<Part> expected = {
      {"image", (d / "C.png").string(), "image/png", 29, 6, 7},
      {"image", (d / "SHOT.PNG").string(), "image/png", 29, 8, 9},
      {"image", (d / "a.png").string(), "image/png", 29, 4, 5},
      {"image", (d / "anim.gif").string(), "image/gif", 10, 10, 11},
      {"image", (d / "b.png").string(), "image/png", 29, 2, 3},
      {"file", (d / "doc.pdf").string(), "application/pdf", 8, 0, 0},
      {"image", (d / "link.png").string(), "image/png", 29, 4, 5},
      {"audio", (d / "sound.mp3").string(), "audio/mpeg", 14, 0, 0},
  };
  EXPECT_EQ(c.parts, expected);
}

TEST(CollectAttachments, SizeCeilingAndUnrecognisedImagesLeaveNotes) {
  TempDir dir;
  const auto& d = dir.path();
  // Padded from 29 to exactly 100 bytes, which the ceiling of 100 admits; one more byte is
  // refused.
  std::string exact = png(1, 1) + std::string(100 - png(1, 1).size(), 'p');
  put(d / "a_exact.png", exact);
  put(d / "b_over.png", exact + "p");
  put(d / "c_fake.png", "just some text, not an image");
  put(d / "d_big.mp3", std::string(101, 'm'));
  // A lone 0xFF or 0xFE byte is not valid UTF-8. The refused file appears in its note as "?",
  // while the accepted one gets U+FFFD in its path.
  put(d / std::string("e_\xff.png"), "not an image either");
  put(d / std::string("f_\xfe.gif"), gif(3, 4));

  auto c = collect_attachments(d, 100);
  ASSERT_EQ(c.parts.size(), 2u);
  EXPECT_EQ(c.parts[0], (Part{"image", (d / "a_exact.png").string(), "image/png", 100, 1, 1}));
  EXPECT_EQ(c.parts[1].path, (d / "f_\uFFFD.gif").string());
  EXPECT_EQ(c.parts[1].width, 3u);
  std::vector<std::string> notes = {
      "\n[вложение отброшено: 101 Б > потолка 100 Б — b_over.png]",
      "\n[вложение не распознано как изображение: c_fake.png]",
      "\n[вложение отброшено: 101 Б > потолка 100 Б — d_big.mp3]",
      "\n[вложение не распознано как изображение: ?]",
  };
  EXPECT_EQ(c.notes, notes);
}

}  // namespace
}  // namespace brelk
