/*
 * Erases the prompt, prints a line in its place and draws the prompt again below it, all under the
 * editor's mutex. It relies on cursor_row from the previous drawing to find the prompt's first
 * row, and stores new values for the next one.
 */
#include "cli/status_line.h"

#include <algorithm>

#include "base/unicode.h"

namespace brelk {

namespace {
constexpr std::size_t kColumns = 80;
}

void print_status_line(LineEditorState& state, const std::string& text, std::ostream& out) {
  std::lock_guard lock(state.mutex);
  if (state.cursor_row != 0) out << "\x1b[" << state.cursor_row << "A";
  out << "\r\x1b[J";
  state.rows = 1;
  state.cursor_row = 0;
  out << text << "\n";
  out << "\r\x1b[J" << state.prompt << state.buffer;

  const std::size_t p = count_chars(state.prompt);
  const std::size_t total = count_chars(state.buffer);
  const std::size_t c = p + std::min(state.cursor, total);
  const std::size_t t = p + total;
  // With a 2-character prompt, 100 characters of input and the cursor at 30, c is 32 and t is 102:
  // the cursor belongs in row 0, column 32, of 2 rows.
  std::size_t row = c / kColumns;
  std::size_t column = c % kColumns;
  // A cursor right after a full row stays at the end of that row.
  if (c != 0 && column == 0) {
    row -= 1;
    column = kColumns - 1;
  }
  state.rows = std::max<std::size_t>(1, (t + kColumns - 1) / kColumns);
  state.cursor_row = row;
  // After drawing, the cursor is on the last row; in the example above it moves up one.
  if (std::size_t up = state.rows - 1 - row; up != 0) out << "\x1b[" << up << "A";
  out << "\r";
  if (column != 0) out << "\x1b[" << column << "C";
  out.flush();
}

}  // namespace brelk
