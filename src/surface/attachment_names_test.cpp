/*
 * Checks how a file name alone decides the stored extension, the kind and MIME type, and the
 * Content-Type it is served with, by running one table of names through all three functions. A
 * second test gives the display name raw UTF-8 bytes, to show that control characters go and the
 * rest stays.
 */
#include "surface/attachment_names.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

// The rows sit on the edges of the extension rule: 16 letters after the dot are kept and 17 give
// nothing, a hyphen or tilde spoils the whole extension, and a leading dot, as in ".bashrc",
// starts none.
TEST(AttachmentNamesTest, StoredExtensionAndTypeByName) {
  struct Case {
    std::string_view name;
    std::string_view extension;
    std::string_view kind;
    std::string_view mime;
    std::string_view served;
  } cases[] = {
      {"photo.PNG", ".PNG", "image", "image/png", "image/png"},
      {"Screen Shot.jpeg", ".jpeg", "image", "image/jpeg", "image/jpeg"},
      {"notes.TXT", ".TXT", "file", "text/plain", "text/plain; charset=utf-8"},
      {"notes.MD", ".MD", "file", "text/plain", "text/plain; charset=utf-8"},
      {"data.json", ".json", "file", "application/json", "application/json"},
      {"archive.zip", ".zip", "file", "application/octet-stream", "application/octet-stream"},
      {"song.mp3", ".mp3", "audio", "audio/mpeg", "audio/mpeg"},
      {"Makefile", "", "file", "application/octet-stream", "application/octet-stream"},
      {"report.", ".", "file", "application/octet-stream", "application/octet-stream"},
      {"x.tar-gz", "", "file", "application/octet-stream", "application/octet-stream"},
      {"archive.tar~1", "", "file", "application/octet-stream", "application/octet-stream"},
      {"x.abcdefghijklmnop", ".abcdefghijklmnop", "file", "application/octet-stream",
       "application/octet-stream"},
      {"x.abcdefghijklmnopq", "", "file", "application/octet-stream", "application/octet-stream"},
      {"..", "", "file", "application/octet-stream", "application/octet-stream"},
      {".bashrc", "", "file", "application/octet-stream", "application/octet-stream"},
      {"con:1?.txt", ".txt", "file", "text/plain", "text/plain; charset=utf-8"},
      {"x.тхт", "", "file", "application/octet-stream", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_extension(c.name), c.extension) << c.name;
    MimeType type = attachment_type(c.name);
    EXPECT_EQ(type.kind, c.kind) << c.name;
    EXPECT_EQ(type.mime, c.mime) << c.name;
    EXPECT_EQ(served_content_type(c.name), c.served) << c.name;
  }
}

TEST(AttachmentNamesTest, DisplayNameDropsControlCharactersOnly) {
  EXPECT_EQ(attachment_display_name("a\tb\nc\x7f.txt"), "abc.txt");
  // The byte pairs are U+0085 and U+009F. The name has to be decoded first: dropping single bytes
  // from 0x80 to 0x9F would also break Cyrillic "т", which is D1 82.
  EXPECT_EQ(attachment_display_name("x\xc2\x85y\xc2\x9fz"), "xyz");
  // U+00A0 and Cyrillic stay; nothing is trimmed.
  EXPECT_EQ(attachment_display_name(" \xc2\xa0отчёт .pdf "), " \xc2\xa0отчёт .pdf ");
}

}  // namespace
}  // namespace brelk
