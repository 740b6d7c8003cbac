/*
 * Tests the JSON form of parts, the MIME lookup, the image header parsers and the binary labels.
 * Most tests run a table of inputs against expected results, while the image tests build small
 * headers byte by byte with the helpers above them. Those headers carry just enough for the
 * parsers and no picture data, so their lengths and offsets matter: several checks cut a header
 * one byte short to pin the minimum a parser accepts.
 */
#include "log/attach.h"

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(Part, WritesAllSixKeysInFieldOrder) {
  std::string out;
  // Width and height are left to their defaults and must still be written as 0. The path holds
  // backslashes and quotes to show that both are escaped.
  serialize_part({"image", "C:\\a\\\"b\".png", "image/png", 7}, out);
  EXPECT_EQ(
      out,
      R"({"kind":"image","path":"C:\\a\\\"b\".png","mime":"image/png","bytes":7,"width":0,"height":0})");
}

// A part that reads well is written out again, so one expected string serves for both results and
// error messages. The second case shows that key order is free, an unknown key is skipped with its
// nested value, and a trailing space is allowed. The width 4294967296 is 2^32, one more than 32
// bits can hold.
TEST(Part, ReadersFillOptionalSizesAndRefuseBadParts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"kind":"file","path":"p","mime":"m","bytes":3})",
       R"({"kind":"file","path":"p","mime":"m","bytes":3,"width":0,"height":0})"},
      {R"({"bytes":3,"x":{"y":[]},"height":2,"mime":"m","path":"p","kind":"video","width":1} )",
       R"({"kind":"video","path":"p","mime":"m","bytes":3,"width":1,"height":2})"},
      {R"({"kind":"file","path":"p","mime":"m"})", "missing field `bytes` at line 1 column 37"},
      {R"({"path":"p","mime":"m","bytes":3})", "missing field `kind` at line 1 column 33"},
      {R"({"kind":"file","path":"p","mime":"m","bytes":3,"bytes":3})",
       "duplicate field `bytes` at line 1 column 55"},
      {R"({"kind":"file","path":"p","mime":"m","bytes":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 47"},
      {R"({"kind":"file","path":"p","mime":"m","bytes":3,"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 65"},
      {R"({"kind":1,"path":"p","mime":"m","bytes":3})",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"kind":"file","path":"p","mime":"m","bytes":3} [])",
       "trailing characters at line 1 column 49"},
      {R"("image")", "invalid type: string \"image\", expected struct Part at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto part = deserialize_part(c.in);
    std::string got;
    if (part) {
      serialize_part(*part, got);
    } else {
      got = part.error().message();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(Part, AsGenericJsonItsKeysComeInByteOrder) {
  // The numbers follow the field order bytes, width, height, so the first part is 2 wide and 3
  // high; the sorted output shows height before width.
  auto v = part_to_json({{"image", "a.png", "image/png", 5, 2, 3}, {"file", "b", "m", 0, 0, 0}});
  EXPECT_EQ(to_json_text(v),
            R"([{"bytes":5,"height":3,"kind":"image","mime":"image/png","path":"a.png","width":2},)"
            R"({"bytes":0,"height":0,"kind":"file","mime":"m","path":"b","width":0}])");
}

TEST(MimeFromExtension, LooksUpOnlyTheLastExtensionCaseInsensitively) {
  using M = std::optional<MimeType>;
  // The cases without a type cover a leading dot, a final dot, no dot, a dot only in a directory
  // name, an extension outside the table and one that is not valid UTF-8. "..x.png" does have a
  // type, since its last dot is not its first character.
  struct Case {
    std::string path;
    M expected;
  } cases[] = {
      {"a.png", MimeType{"image", "image/png"}},
      {"A.PNG", MimeType{"image", "image/png"}},
      {"photo.JPG", MimeType{"image", "image/jpeg"}},
      {"x.jpeg", MimeType{"image", "image/jpeg"}},
      {"x.gif", MimeType{"image", "image/gif"}},
      {"dir/x.webp", MimeType{"image", "image/webp"}},
      {"x.mp3", MimeType{"audio", "audio/mpeg"}},
      {"x.wav", MimeType{"audio", "audio/wav"}},
      {"x.ogg", MimeType{"audio", "audio/ogg"}},
      {"x.mp4", MimeType{"video", "video/mp4"}},
      {"clip.WebM", MimeType{"video", "video/webm"}},
      {"C:\\docs\\report.Pdf", MimeType{"file", "application/pdf"}},
      {"..x.png", MimeType{"image", "image/png"}},
      {".png", M{}},
      {".bashrc", M{}},
      {"x.", M{}},
      {"archive.tar.gz", M{}},
      {"png", M{}},
      {"dir.png/file", M{}},
      {"dir/..", M{}},
      {"", M{}},
      {"/", M{}},
      {"x.p\xffg", M{}},
      {"x.pngx", M{}},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_from_extension(c.path), c.expected) << c.path;
}

// Takes ints so that values above 127 can be listed without narrowing errors, and appends them
// singly so that zero bytes are kept, where a C string would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Gives exactly 24 bytes, the least png_size accepts: 8 of signature, 4 of chunk length, 4 of
// chunk type and two sizes of 4.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string d = "\x89PNG\r\n\x1a\n" + bytes({0, 0, 0, 13}) + "IHDR";
  for (std::uint32_t v : {w, h}) {
    // Most significant byte first: 70000 is 0x00011170 and becomes 0, 1, 0x11, 0x70.
    d += bytes({int(v >> 24), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
  }
  return d;
}

// A JPEG start, a quantisation table (0xDB) and a Huffman table (0xC4,
// skipped by its length like 0xC8 and 0xCC), then a baseline frame.
std::string jpeg_header(int w, int h) {
  // The parser starts at offset 2, skips the tables by 7 and 11 bytes to reach 20, steps over two
  // fill bytes to 22 and over the bare marker to 24, where the frame begins.
  std::string d = bytes({0xFF, 0xD8});
  d += bytes({0xFF, 0xDB, 0x00, 0x05, 1, 2, 3});
  d += bytes({0xFF, 0xC4, 0x00, 0x09, 0xC0, 0, 0, 0, 0, 0, 0});  // a 0xC0 byte inside must not count
  d += bytes({0xFF, 0xFF});                                      // fill byte
  d += bytes({0xFF, 0xD0});                                      // a marker without length
  d += bytes({0xFF, 0xC0, 0x00, 0x11, 8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 3, 1, 2, 3, 4, 5, 6, 7});
  return d;
}

std::string webp_header(char variant, std::string body) {
  // The fixed start is 16 bytes long, so a body's leading zeros place its sizes: 10 of them lead
  // to offset 26, 5 to offset 21 and 8 to offset 24.
  std::string d = "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8" + std::string(1, variant);
  d += body;
  // Pads or cuts to 30 bytes, the least webp_size accepts.
  d.resize(30, '\0');
  return d;
}

TEST(ImageDimensions, ReadsEachFormatFromItsHeader) {
  EXPECT_EQ(image_dimensions(png_header(640, 480), "image/png"), (ImageSize{640, 480}));
  EXPECT_EQ(image_dimensions(png_header(70000, 1), "image/png"), (ImageSize{70000, 1}));
  // One byte short of the full header.
  EXPECT_EQ(image_dimensions(png_header(640, 480).substr(0, 23), "image/png"), (ImageSize{}));
  std::string not_png = png_header(640, 480);
  not_png[1] = 'J';
  EXPECT_EQ(image_dimensions(not_png, "image/png"), (ImageSize{}));

  // Little-endian: 0x20, 0x03 is 0x0320, or 800, and 0x58, 0x02 is 0x0258, or 600.
  EXPECT_EQ(image_dimensions("GIF89a" + bytes({0x20, 0x03, 0x58, 0x02}), "image/gif"),
            (ImageSize{800, 600}));
  EXPECT_EQ(image_dimensions("GIF87a" + bytes({1, 0, 2, 0}), "image/gif"), (ImageSize{1, 2}));
  EXPECT_EQ(image_dimensions("GIF88a" + bytes({1, 0, 2, 0}), "image/gif"), (ImageSize{}));
  EXPECT_EQ(image_dimensions("GIF89a" + bytes({1, 0, 2}), "image/gif"), (ImageSize{}));

  std::string jpeg = jpeg_header(1920, 1080);
  EXPECT_EQ(image_dimensions(jpeg, "image/jpeg"), (ImageSize{1920, 1080}));
  // The frame marker must stand before the last nine bytes.
  std::size_t sof = jpeg.rfind("\xFF\xC0");
  // The frame begins at 24, and the loop needs 24 + 9 to be below the length: 34 bytes pass, 33 do
  // not.
  EXPECT_EQ(image_dimensions(jpeg.substr(0, sof + 10), "image/jpeg"), (ImageSize{1920, 1080}));
  EXPECT_EQ(image_dimensions(jpeg.substr(0, sof + 9), "image/jpeg"), (ImageSize{}));
  EXPECT_EQ(image_dimensions(jpeg.substr(0, 11), "image/jpeg"), (ImageSize{}));
  // 0xC2 marks a progressive frame, read like a baseline one; height 2 comes before width 3 in the
  // bytes.
  std::string progressive = bytes({0xFF, 0xD8, 0xFF, 0xC2, 0, 17, 8, 0, 2, 0, 3, 3, 0, 0, 0, 0});
  EXPECT_EQ(image_dimensions(progressive, "image/jpeg"), (ImageSize{3, 2}));
  // The MIME type, not the content, selects the format.
  EXPECT_EQ(image_dimensions(jpeg, "image/png"), (ImageSize{}));
  // Only the spelling "image/jpeg" selects the JPEG parser.
  EXPECT_EQ(image_dimensions(png_header(1, 1), "image/jpg"), (ImageSize{}));

  std::string lossy = webp_header(' ', std::string(10, '\0') + bytes({0x80, 0xC2, 0x40, 0x41}));
  EXPECT_EQ(image_dimensions(lossy, "image/webp"), (ImageSize{0x0280, 0x0140}));  // top bits dropped
  EXPECT_EQ(image_dimensions(webp_header('L', std::string(9, '\0')), "image/webp"), (ImageSize{1, 1}));
  // 14 bits of width-1 = 99, then 14 bits of height-1 = 49.
  std::uint32_t v = 99 | 49u << 14;
  std::string lossless = webp_header(
      'L', std::string(5, '\0') +
               bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)}));
  EXPECT_EQ(image_dimensions(lossless, "image/webp"), (ImageSize{100, 50}));
  // The sizes are 24-bit and stored less one: 0x00013F is 319, giving 320, and 0xDF is 223, giving
  // 224.
  std::string extended = webp_header('X', std::string(8, '\0') + bytes({0x3F, 0x01, 0, 0xDF, 0, 0}));
  EXPECT_EQ(image_dimensions(extended, "image/webp"), (ImageSize{320, 224}));
  EXPECT_EQ(image_dimensions(webp_header('Y', ""), "image/webp"), (ImageSize{}));
  EXPECT_EQ(image_dimensions(extended.substr(0, 29), "image/webp"), (ImageSize{}));

  EXPECT_EQ(image_dimensions(png_header(1, 1), "application/pdf"), (ImageSize{}));
  EXPECT_EQ(image_dimensions("", "image/jpeg"), (ImageSize{}));
}

TEST(DescribeBinaryOutput, LabelsByMagicNumber) {
  // Several magic numbers also appear cut short by a byte or more, which must fall back to the
  // general label. The last case passes its length explicitly, as the literal would otherwise end
  // at its zero byte.
  struct Case {
    std::string data, label;
  } cases[] = {
      {"", "application/octet-stream"},
      {"\x7f", "application/octet-stream"},
      {"\x7f"
       "ELF\x02",
       "ELF"},
      {"\x7f"
       "EL",
       "application/octet-stream"},
      {"\xcf\xfa\xed\xfe", "Mach-O"},
      {"\xce\xfa\xed\xfe", "Mach-O"},
      {"MZ", "PE/DOS"},
      {"\x1f\x8b", "gzip"},
      {"PK\x03\x04", "zip"},
      {"PK\x03", "application/octet-stream"},
      {"\x89PNG", "PNG"},
      {"\xff\xd8\xff", "JPEG"},
      {"%PDF-1.7", "PDF"},
      {"%PD", "application/octet-stream"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // The one-argument form must report the size of the data it was given, so the count is 0 for
    // the empty case.
    EXPECT_EQ(describe_binary_output(c.data),
              "[бинарный вывод, " + std::to_string(c.data.size()) + " Б, " + c.label + "]");
  }
}

}  // namespace
}  // namespace brelk
