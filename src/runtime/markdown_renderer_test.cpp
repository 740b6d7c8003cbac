/*
 * Checks the renderer by what reaches its sink: pieces are fed in and the collected output is
 * compared line by line. Lines keeps the printed lines, while Frame logs the shown ones among
 * them, so their order can be checked too. Each table case runs twice, once in its own pieces and
 * once in five-byte cuts, and must draw the same both times. The tests at the end call
 * split_table_row and the sink functions directly, without a renderer.
 */
#include "runtime/markdown_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace brelk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The callback captures `this`, so the object has to stay where it was made; a copied callback
// would go on writing to the first object's `lines`.
struct Lines {
  std::vector<std::string> lines;
  OutputSink sink{[this](std::string_view text) { lines.emplace_back(text); }};
};

// "вторая" arrives in two pieces and is drawn once, at its line feed. The second of two adjacent
// line feeds ends an empty line, which is drawn as well, while "хвост" has to wait for the flush.
TEST(MarkdownRendererTest, LinesAreDrawnAtTheirLineFeed) {
  Lines out;
  MarkdownRenderer r(out.sink);
  markdown_feed(r, "Пер");
  EXPECT_TRUE(out.lines.empty());
  markdown_feed(r, "вая\nвто");
  markdown_feed(r, "рая\n\nхвост");
  EXPECT_THAT(out.lines, ElementsAre("Первая", "вторая", ""));
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAre("Первая", "вторая", "", "хвост"));
  markdown_flush(r);
  EXPECT_EQ(out.lines.size(), 4u) << "nothing pending, nothing drawn";
}

// "ещё" has no line feed when the answer arrives. Closing the block draws it as a styled line of
// its own; otherwise it would run together with "ответ".
TEST(MarkdownRendererTest, ReasoningBlockIsDimWithStylingAndClosedByWrite) {
  Lines out;
  out.sink.set_styling(true);
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "думаю\nещё");
  markdown_write(r, "ответ\n");
  EXPECT_THAT(out.lines, ElementsAre("\x1b[90;3mдумаю\x1b[0m", "\x1b[90;3mещё\x1b[0m", "ответ"));
}

TEST(MarkdownRendererTest, NoEscapesWithoutStyling) {
  Lines out;
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "думаю\n");
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAre("думаю"));
}

// The flush draws "думаю" before it clears the flag, so that line is styled and the text fed
// afterwards is plain.
TEST(MarkdownRendererTest, FlushClosesTheReasoningBlock) {
  Lines out;
  out.sink.set_styling(true);
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "думаю");
  markdown_flush(r);
  markdown_feed(r, "ответ\n");
  EXPECT_THAT(out.lines, ElementsAre("\x1b[90;3mдумаю\x1b[0m", "ответ"));
}

// The constructor copies the switch into styling_, so turning it on in the sink afterwards does
// not reach this renderer.
TEST(MarkdownRendererTest, StylingIsTakenWhenTheRendererIsMade) {
  Lines out;
  MarkdownRenderer r(out.sink);
  out.sink.set_styling(true);
  r.open_reasoning_block();
  markdown_feed(r, "думаю\n");
  EXPECT_THAT(out.lines, ElementsAre("думаю"));
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct TableCase {
  const char* name;
  std::vector<std::string> input;  // fed one after another, then flushed
  std::vector<std::string> lines;  // drawn
};

class TableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableTest, DrawsTheseLines) {
  Lines out;
  MarkdownRenderer r(out.sink);
  for (const auto& piece : GetParam().input) markdown_feed(r, piece);
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAreArray(GetParam().lines));
}

// Cyrillic letters take two bytes in UTF-8, so five-byte cuts split some of them, as well as rows
// and "\r\n" pairs. The result holds because line_ gathers raw bytes and a line is examined for a
// table only once it is complete. substr shortens the last piece by itself.
TEST_P(TableTest, DrawsTheSameInFiveByteDeltas) {
  std::string all;
  for (const auto& piece : GetParam().input) all += piece;
  Lines out;
  MarkdownRenderer r(out.sink);
  for (std::size_t i = 0; i < all.size(); i += 5) markdown_feed(r, std::string_view(all).substr(i, 5));
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAreArray(GetParam().lines));
}

// In WorkedExample "apple" and "Qty" set the widths 5 and 3, so the borders have 7 and 5 dashes;
// "3" gets two blanks on its left because of "----:", and the missing cell after "kiwi" is filled
// with blanks. WidthsInCharacters counts characters rather than bytes, so "東京" makes a column of
// width 2. HeaderOnly has no body row and hence no middle border. The cases with "IsText" or
// "NotADelimiter" in their names fail the check of the second row and come out exactly as they
// went in.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableTest,
    ::testing::Values(
        TableCase{"WorkedExample",
                  {"| Name | Qty |\n", "|------|----:|\n", "| apple | 3 |\n", "| kiwi |\n", "end\n"},
                  {"┌───────┬─────┐", "│ Name  │ Qty │", "├───────┼─────┤", "│ apple │   3 │",
                   "│ kiwi  │     │", "└───────┴─────┘", "end"}},
        TableCase{"Alignments",
                  {"|l|r|c|d|\n|:--|--:|:-:|-|\n|x|y|z|w|\n|long|long|long|long|\n"},
                  {"┌──────┬──────┬──────┬──────┐", "│ l    │    r │ c    │ d    │",
                   "├──────┼──────┼──────┼──────┤", "│ x    │    y │ z    │ w    │",
                   "│ long │ long │ long │ long │", "└──────┴──────┴──────┴──────┘"}},
        TableCase{"WidthsInCharacters",
                  {"| Имя | 表 |\n| --- | -: |\n| ёж | 東京 |\n"},
                  {"┌─────┬────┐", "│ Имя │  表 │", "├─────┼────┤", "│ ёж  │ 東京 │", "└─────┴────┘"}},
        TableCase{"HeaderOnly", {"| a | b |\n|---|---|\n"}, {"┌───┬───┐", "│ a │ b │", "└───┴───┘"}},
        TableCase{"ExtraDelimiterColumns",
                  {"| a |\n|---|---|:-|\n| b |\n"},
                  {"┌───┬──┬──┐", "│ a │  │  │", "├───┼──┼──┤", "│ b │  │  │", "└───┴──┴──┘"}},
        TableCase{"EmptyDelimiterCellIsText",
                  {"| a | b |\n|---||---|\n| c | d |\n"},
                  {"| a | b |", "|---||---|", "| c | d |"}},
        TableCase{"ForeignDelimiterCharacterIsText",
                  {"| a |\n| -x- |\nafter\n"},
                  {"| a |", "| -x- |", "after"}},
        TableCase{"SecondRowNotADelimiter", {"| a |\n| b |\n"}, {"| a |", "| b |"}},
        TableCase{"SingleBarLine", {"| только одна\n", "дальше\n"}, {"| только одна", "дальше"}},
        TableCase{"IndentedRowsEndedByAnEmptyLine",
                  {"  |  a  |\n   | -- |\n\t| b |\n\nпосле\n"},
                  {"┌───┐", "│ a │", "├───┤", "│ b │", "└───┘", "", "после"}},
        TableCase{"OuterBarsRepeatedAndMissing",
                  {"a | b\n", "|| a | b ||\n", "|-|-\n", "| c\n"},
                  {"a | b", "┌───┬───┐", "│ a │ b │", "├───┼───┤", "│ c │   │", "└───┴───┘"}},
        TableCase{"CarriageReturnsKeptOutsideTables",
                  {"текст\r\n", "| a |\r\n|---|\r\n| b |\r\n", "конец\r\n"},
                  {"текст\r", "┌───┐", "│ a │", "├───┤", "│ b │", "└───┘", "конец\r"}},
        TableCase{"BarsInCodeSpansSplit",
                  {"| `a|b` |\n|---|---|\n"},
                  {"┌────┬────┐", "│ `a │ b` │", "└────┴────┘"}},
        TableCase{"TableInAFenceIsStillATable",
                  {"```\n|x|\n|-|\n```\n"},
                  {"```", "┌───┐", "│ x │", "└───┘", "```"}},
        TableCase{"UnterminatedLastRowDrawnAtFlush",
                  {"|a|\n|-|\n|b|"},
                  {"┌───┐", "│ a │", "├───┤", "│ b │", "└───┘"}}),
    [](const auto& info) { return std::string(info.param.name); });

// "|b" lacks both its closing bar and its line feed, yet it becomes the last row, since closing
// the block takes the partial line before drawing the table. With styling on, each line is wrapped
// separately, borders included.
TEST(MarkdownRendererTest, TableInReasoningIsStyledAndEndedByTheAnswer) {
  for (bool styled : {true, false}) {
    Lines out;
    out.sink.set_styling(styled);
    MarkdownRenderer r(out.sink);
    r.open_reasoning_block();
    markdown_feed(r, "|a|\n|-|\n|b");
    markdown_write(r, "ответ\n");
    std::vector<std::string> drawn = {"┌───┐", "│ a │", "├───┤", "│ b │", "└───┘"};
    if (styled) {
      for (auto& line : drawn) line = "\x1b[90;3m" + line + "\x1b[0m";
    }
    drawn.push_back("ответ");
    EXPECT_THAT(out.lines, ElementsAreArray(drawn)) << "styled " << styled;
  }
}

// A single row is no table, but it leaves through draw like other lines and so gets the reasoning
// style.
TEST(MarkdownRendererTest, PlainRowsInReasoningAreStyled) {
  Lines out;
  out.sink.set_styling(true);
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "| a\n");
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAre("\x1b[90;3m| a\x1b[0m"));
}

// markdown_write clears the flag before it feeds the table, so the borders, drawn only at the
// flush, carry no escapes.
TEST(MarkdownRendererTest, AnswerTableAfterReasoningIsPlain) {
  Lines out;
  out.sink.set_styling(true);
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "мысль");
  markdown_write(r, "|a|\n|-|\n");
  markdown_flush(r);
  EXPECT_THAT(out.lines, ElementsAre("\x1b[90;3mмысль\x1b[0m", "┌───┐", "│ a │", "└───┘"));
}

// The inner scope destroys the renderer before the check. Its destructor takes away the line in
// flight and prints neither the held rows nor the partial line.
TEST(MarkdownRendererTest, DroppedUnflushedDrawsNothingPending) {
  Lines out;
  {
    MarkdownRenderer r(out.sink);
    markdown_feed(r, "|a|\n|-|\nхвост");
  }
  EXPECT_TRUE(out.lines.empty());
}

// A terminal that shows the line in flight: printed lines and the shown
// line in one log, in the order they reached it ("~" marks a shown line).
struct Frame {
  std::vector<std::string> log;
  // The second callback receives the line in flight. A bare "~" in the log is the empty text that
  // takes the shown line away.
  OutputSink sink{[this](std::string_view text) { log.emplace_back(text); },
                  [this](std::string_view text) { log.push_back("~" + std::string(text)); }};
};

// Each shown entry carries the whole line so far, not just the new piece: "Пер" is followed by
// "Первая ". A piece that completes a line does not show it again but clears it and prints it. In
// the table case the blanks after the last row keep the table waiting; only "после" proves that no
// further row is coming, so the table is drawn first and the new line shown after it.
TEST(MarkdownRendererTest, TheLineInFlightIsShownUntilItIsPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool reasoning;
    std::vector<std::string> log;  // after the pieces and a flush
  } cases[] = {
      {"grows, then printed once at its line feed",
       {"Пер", "вая ", "строка\nвто"},
       false,
       {"~Пер", "~Первая ", "~", "Первая строка", "~вто", "~", "вто"}},
      {"a carriage return is not shown", {"a\r", "\nb"}, false, {"~a", "~", "a\r", "~b", "~", "b"}},
      {"control characters are shown, never obeyed",
       {"x\x1b[2J", "\x1b[1A\ry\n"},
       false,
       {"~x\\x1b[2J", "~", "x\\x1b[2J\\x1b[1A\\x0dy"}},
      {"a possible table row is held, the line after it shown once the table is drawn",
       {"| a |\n|--", "-|\n  ", "после"},
       false,
       {"┌───┐", "│ a │", "└───┘", "~  после", "~", "  после"}},
      {"blank space alone is not shown", {"  "}, false, {"  "}},
      {"reasoning in its style",
       {"мысль"},
       true,
       {"~\x1b[90;3mмысль\x1b[0m", "~", "\x1b[90;3mмысль\x1b[0m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame out;
    out.sink.set_styling(true);
    MarkdownRenderer r(out.sink);
    if (c.reasoning) r.open_reasoning_block();
    for (const auto& piece : c.pieces) markdown_feed(r, piece);
    markdown_flush(r);
    EXPECT_THAT(out.log, ElementsAreArray(c.log));
  }
}

// "начало" was complete within its piece, so it is printed without being shown first. The last "~"
// comes from the destructor.
TEST(MarkdownRendererTest, DroppedUnflushedTakesItsLineInFlightAway) {
  Frame out;
  {
    MarkdownRenderer r(out.sink);
    markdown_feed(r, "начало\nполови");
  }
  EXPECT_THAT(out.log, ElementsAre("начало", "~полови", "~"));
}

// The line has 20013 bytes, of which the last 8192 are shown. With the three-byte "…" and the
// log's "~" that makes 8196, below the limit of 9000. The flush still prints the line whole.
TEST(MarkdownRendererTest, AVeryLongLineInFlightShowsItsEnd) {
  Frame out;
  MarkdownRenderer r(out.sink);
  const std::string line = std::string(20000, 'x') + "ё конец";
  markdown_feed(r, line);
  ASSERT_EQ(out.log.size(), 1u);
  EXPECT_TRUE(out.log[0].starts_with("~…x")) << out.log[0].substr(0, 10);
  EXPECT_TRUE(out.log[0].ends_with("ё конец"));
  EXPECT_LT(out.log[0].size(), 9000u);
  markdown_flush(r);
  EXPECT_THAT(out.log, ElementsAre(out.log[0], "~", line));
}

// "  |  " trims to one bar and then to nothing, which still yields one cell. A backslash does not
// protect a bar: "b\|c" splits into "b\" and "c".
TEST(SplitTableRowTest, EmptyRowIsOneEmptyCell) {
  EXPECT_THAT(split_table_row("  |  "), ElementsAre(""));
  EXPECT_THAT(split_table_row("| a | | b\\|c |"), ElementsAre("a", "", "b\\", "c"));
}

TEST(OutputSinkTest, NoticeIsPrefixed) {
  Lines out;
  sink_notice(out.sink, "текст");
  EXPECT_THAT(out.lines, ElementsAre("[brelk] текст"));
}

// A line of any length reaches the stream whole, each followed by its line feed.
TEST(OutputSinkTest, StreamWriterEndsShortAndHugeLinesAlike) {
  std::ostringstream stream;
  OutputSink sink(OutputSink::stream_writer(stream));
  const std::string huge(std::size_t{1} << 20, 'x');
  sink_write(sink, "коротко");
  sink_write(sink, huge);
  sink_write(sink, "");
  // The empty line adds nothing but its line feed, hence the two at the end.
  EXPECT_EQ(stream.str(), "коротко\n" + huge + "\n\n");
}

}  // namespace
}  // namespace brelk
