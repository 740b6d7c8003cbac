#include "tui/line_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LineCutter, LinesLoseTheirEndingsWhateverTheChunks) {
  const std::string input = "один\r\nдва\n\n\rтри\r\r\nпоследняя";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, input.size()}) {
    LineCutter cutter;
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < input.size(); i += step)
      ASSERT_TRUE(cutter.feed(input.substr(i, step), lines));
    ASSERT_TRUE(cutter.finish(lines));
    // One CR goes with the LF; a CR elsewhere stays.
    EXPECT_THAT(lines, ElementsAre("один", "два", "", "\rтри\r", "последняя")) << step;
  }
}

TEST(LineCutter, ALineThatIsNotUtf8EndsTheInput) {
  LineCutter cutter;
  std::vector<std::string> lines;
  EXPECT_FALSE(cutter.feed("хорошая\nплох\xD0\nне дойдёт\n", lines));
  EXPECT_THAT(lines, ElementsAre("хорошая"));

  // A character split across two reads is whole once its line ends.
  LineCutter split;
  lines.clear();
  EXPECT_TRUE(split.feed("ж\xD0", lines));
  EXPECT_TRUE(split.feed("\xB6\n", lines));
  EXPECT_THAT(lines, ElementsAre("жж"));

  LineCutter last;
  lines.clear();
  EXPECT_TRUE(last.feed("\xFF", lines));
  EXPECT_FALSE(last.finish(lines));
  EXPECT_THAT(lines, IsEmpty());
}

}  // namespace
}  // namespace brelk
