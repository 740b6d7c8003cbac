#include "tui/status_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/terminal.h"

namespace brelk {

namespace {

constexpr std::size_t kColumns = 80;

// Back to the first row of the prompt and clear from there down.
void clear_prompt(LineEditorState& state, std::string& out) {
  if (state.cursor_row != 0) out += fmt::format("\x1b[{}A", state.cursor_row);
  out += "\r\x1b[J";
  state.rows = 1;
  state.cursor_row = 0;
}

void draw_prompt(LineEditorState& state, std::string& out) {
  out.append("\r\x1b[J").append(state.prompt).append(state.buffer);
  const std::size_t p = count_chars(state.prompt);
  const std::size_t total = count_chars(state.buffer);
  const std::size_t c = p + std::min(state.cursor, total);
  const std::size_t t = p + total;
  std::size_t row = c / kColumns;
  std::size_t column = c % kColumns;
  // A cursor right after a full row stays at the end of that row.
  if (c != 0 && column == 0) {
    row -= 1;
    column = kColumns - 1;
  }
  state.rows = std::max<std::size_t>(1, (t + kColumns - 1) / kColumns);
  state.cursor_row = row;
  if (std::size_t up = state.rows - 1 - row; up != 0) out += fmt::format("\x1b[{}A", up);
  out += '\r';
  if (column != 0) out += fmt::format("\x1b[{}C", column);
}

}  // namespace

std::string status_line_bytes_locked(LineEditorState& state, std::string_view text) {
  std::string out;
  out.reserve(text.size() + state.buffer.size() + 32);
  clear_prompt(state, out);
  out.append(text).push_back('\n');
  draw_prompt(state, out);
  return out;
}

std::string prompt_redraw_bytes_locked(LineEditorState& state) {
  std::string out;
  clear_prompt(state, out);
  draw_prompt(state, out);
  return out;
}

void print_status_line(LineEditorState& state, std::string_view text, std::ostream& out) {
  std::lock_guard lock(state.mutex);
  const std::string bytes = status_line_bytes_locked(state, text);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

void print_status_line(LineEditorState& state, std::string_view text) {
  std::lock_guard lock(state.mutex);
  write_stdout(status_line_bytes_locked(state, text));
}

}  // namespace brelk
