/*
 * Compares shaped text and raw byte counts with expected results, first for whole streams, then
 * for excerpts with a gap, and last for the escape stripper, line reducer and binary test on their
 * own. The table of whole streams gives no spill directory, so its texts end without a spill note,
 * while the spill tests write into a temporary directory and read the file back. The excerpt tests
 * hand in a callback instead, which lets them count spills or refuse one. Cuts expected here give
 * three quarters of the limit to the start and one quarter to the end.
 */
#include "exec/shape.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/repeat.h"
#include "tests/support/temp_dir.h"

namespace brelk {
namespace {

// The note starts with its own newline and follows the shaped text directly, so expectations
// append it without adding a separator.
std::string spill_note(const std::filesystem::path& path) {
  return "\n[полный вывод: " + path.string() + "]";
}

// With reduction on, escapes go before equal lines are folded: "\x1b[2Kwarn" and "warn" differ as
// raw bytes but come out as one line with a count of 2. With it off, both escapes and repeats
// stay.
TEST(ShapeOutput, Table) {
  // 820 lines of 10 bytes make 8200, so the three zero bytes start 8 bytes past the 8192-byte
  // sample and the output still passes as text.
  const std::string clean_then_nul = repeat("text line\n", 820) + std::string("\0\0\0", 3);
  struct Case {
    const char* name;
    std::string out, err;
    std::uint64_t max_chars;
    bool reduce;
    std::string text;
    // Counts the raw bytes before any shaping, including the 10-byte separator when stderr is not
    // empty: "out\n" and "err" give 4 + 10 + 3 = 17.
    std::uint64_t bytes;
  } cases[] = {
      {"both empty", "", "", 100, false, "", 0},
      {"stderr only", "", "x", 100, false, "\n[stderr]\nx", 11},
      {"both streams", "out\n", "err", 100, false, "out\n\n[stderr]\nerr", 17},
      {"invalid utf-8",
       "a\xE2\x82"
       "b\xFF",
       "", 100, false, "a\uFFFDb\uFFFD", 5},
      {"single zero byte", std::string(1, '\0'), "", 100, false,
       "[бинарный вывод, 1 Б, application/octet-stream]", 1},
      {"coloured word is text", "\x1b[31mred\x1b[0m", "", 100, true, "red", 12},
      {"coloured word kept without reduce", "\x1b[31mred\x1b[0m", "", 100, false, "\x1b[31mred\x1b[0m",
       12},
      {"16 % control bytes", "abcdefghijklmnopqrstu\x01\x02\x03\x04", "", 100, false,
       "[бинарный вывод, 25 Б, application/octet-stream]", 25},
      {"15 % control bytes", "abcdefghijklmnopqrstuv\x01\x02\x03", "", 100, false,
       "abcdefghijklmnopqrstuv\x01\x02\x03", 25},
      {"elf magic",
       "\x7f"
       "ELF\x02\x01\x01",
       "", 100, false, "[бинарный вывод, 7 Б, ELF]", 7},
      {"zero bytes past the sample", clean_then_nul, "", 100000, false, clean_then_nul,
       clean_then_nul.size()},
      {"crlf lines fold", "a \r\na\r\nb\r\n", "", 100, true, "a\n  [×2]\nb", 10},
      {"runs fold", "x\nx\ny\ny\ny", "", 100, true, "x\n  [×2]\ny\n  [×3]", 9},
      {"long line cut", std::string(401, 'q'), "", 1000, true, std::string(400, 'q') + "… (+1 симв.)",
       401},
      {"400 characters kept", std::string(400, 'q'), "", 1000, true, std::string(400, 'q'), 400},
      {"osc title vanishes, ESC ( B leaves ( B", "\x1b]0;title\x07hello world output\x1b(B", "", 100,
       true, "hello world output(B", 31},
      {"no reduce keeps escapes and repeats", "\x1b[1mbold\x1b[0m then plain text\nsame\nsame\n", "",
       100, false, "\x1b[1mbold\x1b[0m then plain text\nsame\nsame\n", 39},
      {"stripping spans the separator", "ok\n", "\x1b[2Kwarn\nwarn", 100, true,
       "ok\n\n[stderr]\nwarn\n  [×2]", 26},
      {"cut to the limit", repeat("0123456789", 10), "", 20, false,
       "012345678901234\n[... обрезано 80 символов из 100 ...]\n56789", 100},
  };
  for (const auto& c : cases) {
    // Without a directory nothing is saved. The last case has 100 characters against a limit of
    // 20: 15 are kept from the start and 5 from the end, and the marker reports the other 80.
    auto shaped = shape_output(c.out, c.err, c.max_chars, c.reduce, std::nullopt);
    EXPECT_EQ(shaped.text, c.text) << c.name;
    EXPECT_EQ(shaped.bytes, c.bytes) << c.name;
  }
}

// One byte is far below the limit of 100, so here it is the binary test alone that causes the
// spill.
TEST(ShapeOutput, BinaryOutputIsAlwaysSpilled) {
  TempDir dir;
  auto shaped = shape_output(std::string(1, '\0'), "", 100, false, dir.path());
  auto spill = dir.path() / "dc58fdc2e5c5babe.txt";  // SipHash-1-3 of length 1 and "\0"
  EXPECT_EQ(shaped.text, "[бинарный вывод, 1 Б, application/octet-stream]" + spill_note(spill));
  EXPECT_EQ(*read_file(spill), std::string(1, '\0'));
}

// A binary stdout is replaced by its description, and the stderr beside it is then neither cut nor
// folded: 24000 characters of equal lines survive a limit of 100 with reduction on.
TEST(ShapeOutput, BinaryStdoutKeepsTheWholeTextualStderr) {
  TempDir dir;
  std::string err = repeat("warning: something long\n", 1000);
  auto shaped = shape_output(std::string("\x1f\x8b\x08\x00", 4), err, 100, true, dir.path());
  ASSERT_TRUE(shaped.text.starts_with("[бинарный вывод, 4 Б, gzip]\n[stderr]\n" + err));
  // The size comes from the raw streams, 4 bytes of stdout and the 10-byte separator before
  // stderr, not from the longer description that stands in the text.
  EXPECT_EQ(shaped.bytes, 4 + 10 + err.size());
  EXPECT_NE(shaped.text.find("\n[полный вывод: "), std::string::npos);
}

// At a limit of 4000 the text keeps 3000 characters from the start and 1000 from the end. The
// marker and the spill note come on top of the limit.
TEST(ShapeOutput, OverLongOutputIsCutAndSpilledOnce) {
  TempDir dir;
  std::string out(5000, 'x');
  auto spill = dir.path() / "f7560aa9636bffdc.txt";  // SipHash-1-3 of length 5000 and the bytes
  auto shaped = shape_output(out, "", 4000, false, dir.path());
  EXPECT_EQ(shaped.text, std::string(3000, 'x') + "\n[... обрезано 1000 символов из 5000 ...]\n" +
                             std::string(1000, 'x') + spill_note(spill));
  EXPECT_EQ(*read_file(spill), out);

  // The same output again names the same file and leaves it alone.
  ASSERT_TRUE(write_file(spill, "edited"));
  // The edited content acts as a probe: a second write would bring the 5000 characters back, while
  // the returned text must still point to the same path.
  auto again = shape_output(out, "", 4000, false, dir.path());
  EXPECT_EQ(again.text, shaped.text);
  EXPECT_EQ(*read_file(spill), "edited");
}

// Cutting goes by characters and spilling by bytes. Here 3000 characters fit into 4000 and stay
// whole, but 6000 bytes do not, so the note appears without a cut marker.
TEST(ShapeOutput, BytesBeyondTheLimitSpillEvenWhenCharactersFit) {
  TempDir dir;
  std::string out = repeat("ж", 3000);  // 3000 characters, 6000 bytes
  auto shaped = shape_output(out, "", 4000, false, dir.path());
  ASSERT_TRUE(shaped.text.starts_with(out + "\n[полный вывод: "));
  EXPECT_EQ(shaped.bytes, 6000u);

  // Exactly at the limit is not over it: 6000 bytes against 6000 leave no note.
  auto within = shape_output(out, "", 6000, false, dir.path());
  EXPECT_EQ(within.text, out);
}

TEST(ShapeOutput, UnwritableSpillDirectoryLeavesTheNoteOut) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir.path() / "file", "x"));
  // A regular file stands where a parent directory is needed, so the directory cannot be created.
  // The failed spill costs the note and nothing else; the cut text is the same as with a working
  // directory.
  auto shaped = shape_output(std::string(5000, 'x'), "", 4000, false, dir.path() / "file" / "d");
  EXPECT_EQ(shaped.text, std::string(3000, 'x') + "\n[... обрезано 1000 символов из 5000 ...]\n" +
                             std::string(1000, 'x'));
}

// The callback is the one way to a spill here, so its counter shows whether the decision was made
// on full sizes and acted on once.
TEST(ShapeExcerpts, GapsAreCountedAndShown) {
  std::string head(100, 'h');
  std::string tail(50, 't');
  int spills = 0;
  auto spill = [&]() -> std::optional<std::filesystem::path> {
    ++spills;
    return std::filesystem::path("/spill/x.txt");
  };
  // The 150 held characters fit into the limit of 1000, so nothing is cut, yet the full stream of
  // 100 + 1000 + 50 = 1150 bytes exceeds it and is spilled.
  auto shaped = shape_excerpts({head, tail, 1000}, {}, 1000, false, spill);
  EXPECT_EQ(shaped.bytes, 1150u);
  EXPECT_EQ(shaped.text, head + "\n[... 1000 Б из середины вывода не удержаны в памяти ...]\n" + tail +
                             "\n[полный вывод: /spill/x.txt]");
  EXPECT_EQ(spills, 1);

  // A multi-byte character cut at either end goes to the gap, not to U+FFFD.
  auto cut = shape_excerpts({"ab\xD0",
                             "\xB6"
                             "cd",
                             10},
                            {}, 100000, false, spill);
  // The two stray bytes are the halves of one character. Each is taken off its side and added to
  // the gap, 10 + 1 + 1 = 12. The limit is far above the total size, so no note follows.
  EXPECT_EQ(cut.text, "ab\n[... 12 Б из середины вывода не удержаны в памяти ...]\ncd");

  // Binary streams are described with their full size.
  auto binary = shape_excerpts({std::string("PK\x03\x04", 4) + std::string(100, '\0'), "", 1u << 30},
                               {"err", "", 0}, 100, false, spill);
  // The size is the 104 bytes of the head plus the gap of 1073741824, and the type is found from
  // the head's first bytes.
  EXPECT_EQ(binary.text,
            "[бинарный вывод, 1073741928 Б, zip]\n[stderr]\nerr\n[полный вывод: "
            "/spill/x.txt]");
}

TEST(ShapeExcerpts, CutMarkerCountsTheWholeStreams) {
  auto no_spill = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
  // stdout of 1050 characters in 2050 bytes (30 ASCII, 1000 "ж", 20 ASCII),
  // of which only the first and the last 10 are held.
  std::string full = std::string(30, 'a') + repeat("ж", 1000) + std::string(20, 'z');
  // The gap is in bytes, 2050 - 20 = 2030, while the last field is in characters, 1050. The two
  // differ because each "ж" takes two bytes.
  StreamExcerpt out{std::string_view(full).substr(0, 10),
                    std::string_view(full).substr(full.size() - 10), full.size() - 20, 1050};
  struct Case {
    std::string err;
    std::uint64_t max_chars;
    std::string expected;
  };
  // A limit of 8 keeps 6 + 2 characters, leaving 1050 - 8 = 1042. A limit of 12 keeps 9 + 3 of
  // 1050 + 10 + 7 = 1067, leaving 1055.
  const Case cases[] = {
      {"", 8, "aaaaaa\n[... обрезано 1042 символов из 1050 ...]\nzz"},
      // The separator (10) and "ошибка\n" (7) count too.
      {"ошибка\n", 12, "aaaaaaaaa\n[... обрезано 1055 символов из 1067 ...]\nка\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_chars);
    // Held with a gap, the marker reads as for the whole stream shaped from memory.
    EXPECT_EQ(shape_excerpts(out, {c.err, "", 0}, c.max_chars, false, no_spill).text, c.expected);
    // Runs the same case on the complete stdout, so a change to either path that alters the
    // counting shows up as a difference between them.
    EXPECT_EQ(shape_output(full, c.err, c.max_chars, false, std::nullopt).text, c.expected);
  }

  // Both streams with gaps, the cut keeping the first gap notice: that notice
  // counts as no character of the streams (stderr is 540 characters).
  std::string err_full = repeat("ы", 500) + std::string(40, 'x');
  // The 4 bytes of the head are two whole "ы", so no half character has to move into the gap.
  StreamExcerpt err{std::string_view(err_full).substr(0, 4),
                    std::string_view(err_full).substr(err_full.size() - 40), err_full.size() - 44, 540};
  // The limit of 100 gives 75 characters to the start: 10 "a", the 58 of the notice with its
  // newlines, and 7 "z". Without the notice, 17 + 25 = 42 stream characters are shown out of 1050
  // + 10 + 540 = 1600, which leaves 1558.
  EXPECT_EQ(shape_excerpts(out, err, 100, false, no_spill).text,
            "aaaaaaaaaa\n[... 2030 Б из середины вывода не удержаны в памяти ...]\nzzzzzzz"
            "\n[... обрезано 1558 символов из 1600 ...]\n" +
                std::string(25, 'x'));
}

// A sequence opened by ESC [ runs on to its final byte, even across bytes that do not belong in
// it, and an unfinished one swallows the rest. A title ends at BEL or ESC \, so ESC q inside it
// ends nothing. Before other bytes just the ESC goes, which is why "(B" stays.
TEST(StripTerminalEscapes, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\x1b", "a"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[?25", ""},
      {"x\x1b[\xC3\xA9 my", "xy"},
      {"\x1b]0;t\x07x", "x"},
      {"\x1b]0;t\x1b\\x", "x"},
      {"\x1b]0;t\x1bq\x07x", "x"},
      {"\x1b]0;t\x1b\x07x", "x"},
      {"\x1b]never ends", ""},
      {"\x1b(B", "(B"},
      {"\x1b\x1b[1mz", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
}

TEST(ReduceLines, Table) {
  // The two lines differ only after character 400. They fold into one because lines are compared
  // after the cut, when both read 400 "a" and "+100".
  std::string long_a = std::string(400, 'a') + std::string(100, 'b');
  std::string long_b = std::string(400, 'a') + std::string(100, 'c');
  // Trimming comes before the cut, so 400 characters and three spaces get no cut marker. Length is
  // in characters: 401 "é" are 802 bytes but exceed the limit by one. Equal lines fold only when
  // adjacent, and one final newline is dropped.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"\n\n\nx", "\n  [×3]\nx"},
      {"a\u3000\t \nb", "a\nb"},
      {repeat("é", 401), repeat("é", 400) + "… (+1 симв.)"},
      {std::string(400, 'z') + "   ", std::string(400, 'z')},
      {long_a + "\n" + long_b, std::string(400, 'a') + "… (+100 симв.)\n  [×2]"},
      {"x\ny\nx", "x\ny\nx"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_lines(c.in), c.out) << c.in;
}

TEST(LooksBinary, Table) {
  // Holds colours, a title, a charset switch and a link, each with ESC or BEL bytes. Counted as
  // plain control bytes they would weigh towards binary.
  const std::string esc_heavy = "\x1b[1;31mE\x1b[0m\x1b]0;title\x07\x1b(B\x1b]8;;u\x1b\\x";
  // The share is tested at its edge, 16 of 100 against 15 of 100, and so is the sample: a zero as
  // byte 8192 counts, zeros after it do not.
  struct Case {
    std::string in;
    bool binary;
  } cases[] = {
      {"", false},
      {esc_heavy, false},
      {"\x1b[\x01\x02\x03\x04m", true},  // control bytes are no CSI parameters
      {"\x1b\x1b\x1b\x1b"
       "ab",
       true},                             // ESC before a control byte still counts
      {"plain text then \x1b[3", false},  // a sequence cut by the sample's end
      {std::string(1, '\0'), true},
      {"tabs\tand\r\nnewlines\n", false},
      {std::string(84, 'a') + std::string(16, '\x01'), true},
      {std::string(85, 'a') + std::string(15, '\x01'), false},
      {std::string(8192, 'a') + std::string(100, '\0'), false},
      {std::string(8191, 'a') + std::string(1, '\0'), true},
  };
  // A failure prints the input's length instead of its bytes, which may be control codes or run to
  // 8 KB.
  for (const auto& c : cases) EXPECT_EQ(looks_binary(c.in), c.binary) << c.in.size();
}

}  // namespace
}  // namespace brelk
