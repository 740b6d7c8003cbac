#include "tui/status_line.h"

#include <sstream>

#include <gtest/gtest.h>

namespace brelk {
namespace {

TEST(StatusLine, CursorPlacementAtRowBoundaries) {
  struct Case {
    std::string buffer;
    std::size_t cursor;
    std::string tail;  // what follows the redrawn prompt and buffer
    std::size_t rows, cursor_row;
    std::size_t columns = 80;
  } cases[] = {
      {std::string(78, 'x'), 78, "\r\x1b[79C", 1, 0},  // c = 80: end of row 0
      {std::string(79, 'x'), 79, "\r\x1b[1C", 2, 1},
      {std::string(200, 'x'), 0, "\x1b[2A\r\x1b[2C", 3, 0},
      {"ввод", 2, "\r\x1b[4C", 1, 0},                     // characters, not bytes
      {"中文", 1, "\r\x1b[4C", 1, 0},                     // a wide character takes two columns
      {"e\u0301!", 2, "\r\x1b[3C", 1, 0},                 // a combining mark none
      {std::string(40, 'x'), 40, "\r\x1b[2C", 2, 1, 40},  // the terminal's own width
  };
  for (const auto& c : cases) {
    LineEditorState state;
    state.buffer = c.buffer;
    state.cursor = c.cursor;
    state.columns = c.columns;
    std::ostringstream out;
    print_status_line(state, "line", out);
    EXPECT_EQ(out.str(), "\r\x1b[Jline\n\r\x1b[J> " + c.buffer + c.tail) << c.buffer.size();
    EXPECT_EQ(state.rows, c.rows);
    EXPECT_EQ(state.cursor_row, c.cursor_row);
  }
}

TEST(StatusLine, MovesUpFromTheCursorRowFirst) {
  LineEditorState state;
  state.cursor_row = 2;
  std::ostringstream out;
  print_status_line(state, "x", out);
  EXPECT_TRUE(out.str().starts_with("\x1b[2A\r\x1b[J")) << out.str();
}

}  // namespace
}  // namespace brelk
