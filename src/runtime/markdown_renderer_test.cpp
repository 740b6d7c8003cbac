#include "runtime/markdown_renderer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brelk {
namespace {

using ::testing::ElementsAre;

struct Lines {
  std::vector<std::string> lines;
  OutputSink sink{[this](std::string_view text) { lines.emplace_back(text); }};
};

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

TEST(MarkdownRendererTest, ReasoningBlockIsDimWithStylingAndClosedByWrite) {
  Lines out;
  out.sink.set_styling(true);
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "думаю\nещё");
  markdown_write(r, "ответ\n");
  EXPECT_FALSE(r.reasoning_block());
  EXPECT_THAT(out.lines, ElementsAre("\x1b[90;3mдумаю\x1b[0m", "\x1b[90;3mещё\x1b[0m", "ответ"));
}

TEST(MarkdownRendererTest, NoEscapesWithoutStyling) {
  Lines out;
  MarkdownRenderer r(out.sink);
  r.open_reasoning_block();
  markdown_feed(r, "думаю\n");
  markdown_flush(r);
  EXPECT_FALSE(r.reasoning_block());
  EXPECT_THAT(out.lines, ElementsAre("думаю"));
}

TEST(OutputSinkTest, NoticeIsPrefixed) {
  Lines out;
  sink_notice(out.sink, "текст");
  EXPECT_THAT(out.lines, ElementsAre("[brelk] текст"));
}

}  // namespace
}  // namespace brelk
