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

TEST(StatusLine, TheLineInFlightStaysBetweenThePrintedLinesAndThePrompt) {
  LineEditorState state;
  state.buffer = "ввод";
  state.cursor = 4;
  EXPECT_EQ(partial_line_bytes_locked(state, "отв"), "\r\x1b[J\r\x1b[Jотв\n\r\x1b[J> ввод\r\x1b[6C");
  EXPECT_EQ(state.partial_rows, 1u);
  // A printed line goes above it: up past the line in flight, and both are drawn again.
  EXPECT_EQ(status_line_bytes_locked(state, "строка"),
            "\x1b[1A\r\x1b[Jстрока\n\r\x1b[Jотв\n\r\x1b[J> ввод\r\x1b[6C");
  // The editor's redraw keeps it; taking it away leaves the prompt alone.
  EXPECT_EQ(prompt_redraw_bytes_locked(state), "\x1b[1A\r\x1b[J\r\x1b[Jотв\n\r\x1b[J> ввод\r\x1b[6C");
  EXPECT_EQ(partial_line_bytes_locked(state, ""), "\x1b[1A\r\x1b[J\r\x1b[J> ввод\r\x1b[6C");
  EXPECT_EQ(state.partial_rows, 0u);
  EXPECT_EQ(status_line_bytes_locked(state, "x"), "\r\x1b[Jx\n\r\x1b[J> ввод\r\x1b[6C");
}

TEST(StatusLine, ALongLineInFlightShowsTheRowsThatLeaveThePromptOnScreen) {
  struct Case {
    std::string text;
    std::string shown;
    std::size_t rows;
  } cases[] = {
      {std::string(20, 'a'), std::string(20, 'a'), 2},  // two rows fit
      {std::string(30, 'a') + std::string(25, 'b'), std::string(15, 'b'), 2},
      // Escapes take no columns, and those of the rows left out are kept.
      {std::string(25, 'a') + "\x1b[90;3mb\x1b[0m", std::string(15, 'a') + "\x1b[90;3mb\x1b[0m", 2},
      {"\x1b[90;3m" + std::string(35, 'a') + "\x1b[0m", "\x1b[90;3m" + std::string(15, 'a') + "\x1b[0m",
       2},
      {std::string(20, 'x') + "中文中文中文中文中文", "中文中文中文中文中文", 2},
  };
  for (const auto& c : cases) {
    LineEditorState state;
    state.columns = 10;
    state.screen_rows = 4;  // the prompt, one row to spare, two for the line
    const std::string bytes = partial_line_bytes_locked(state, c.text);
    EXPECT_EQ(bytes, "\r\x1b[J\r\x1b[J" + c.shown + "\n\r\x1b[J> \r\x1b[2C") << c.text;
    EXPECT_EQ(state.partial_rows, c.rows) << c.text;
  }
}

}  // namespace
}  // namespace brelk
