#include "tui/status_line.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/unicode.h"
#include "platform/terminal.h"

namespace brelk {

namespace {

struct Range {
  char32_t first, last;
};

// Wide and fullwidth blocks (East Asian Width W and F) and the pictographs
// terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},   {0x23f0, 0x23f0},
    {0x23f3, 0x23f3},   {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267f, 0x267f},
    {0x2693, 0x2693},   {0x26a1, 0x26a1},   {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},
    {0x26ce, 0x26ce},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},   {0x26f2, 0x26f3},   {0x26f5, 0x26f5},
    {0x26fa, 0x26fa},   {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},   {0x2728, 0x2728},
    {0x274c, 0x274c},   {0x274e, 0x274e},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},   {0x2b50, 0x2b50},   {0x2b55, 0x2b55},
    {0x2e80, 0x303e},   {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
    {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x18aff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004},
    {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a}, {0x1f200, 0x1f251}, {0x1f300, 0x1f64f},
    {0x1f680, 0x1f6ff}, {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x2fffd},
    {0x30000, 0x3fffd},
};

// Combining marks and the joiners and selectors that draw nothing alone.
constexpr Range kZero[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
    {0x200b, 0x200f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef},
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

std::size_t char_columns(char32_t c) {
  if (in_ranges(kZero, c)) return 0;
  return in_ranges(kWide, c) ? 2 : 1;
}

// Past an escape sequence that starts at `pos` (ESC "[", parameters, one
// final byte); `pos` unchanged when none starts there.
std::size_t skip_escape(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != '\x1b' || text[pos + 1] != '[') return pos;
  std::size_t end = pos + 2;
  while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
  return std::min(end + 1, text.size());
}

// The columns of the first `chars` characters of `text`; styling escape
// sequences take none.
std::size_t prefix_columns(std::string_view text, std::size_t chars) {
  std::size_t columns = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < chars && pos < text.size(); ++i) {
    if (const std::size_t past = skip_escape(text, pos); past != pos) {
      pos = past;
      continue;
    }
    auto c = decode_utf8(text, pos);
    if (!c) {
      ++pos;  // an invalid byte is drawn as one replacement character
      ++columns;
      continue;
    }
    columns += char_columns(*c);
  }
  return columns;
}

std::size_t screen_width(const LineEditorState& state) {
  return std::max<std::size_t>(1, state.columns);
}

// The rows `columns` of text take from the start of a row; at least one.
std::size_t rows_for(std::size_t columns, std::size_t width) {
  return std::max<std::size_t>(1, (columns + width - 1) / width);
}

// Back to the first row of the frame and clear from there down.
void clear_frame(LineEditorState& state, std::string& out) {
  if (const std::size_t up = state.partial_rows + state.cursor_row; up != 0)
    out += fmt::format("\x1b[{}A", up);
  out += "\r\x1b[J";
  state.rows = 1;
  state.cursor_row = 0;
  state.partial_rows = 0;
}

// The last rows of the line in flight that fit above the prompt: whole
// rows are left out from its start, so the rows shown stay put as it grows.
// The styling of the rows left out still applies to the rest.
std::string visible_partial(const LineEditorState& state) {
  const std::size_t width = screen_width(state);
  const std::size_t prompt_rows = rows_for(text_columns(state.prompt) + text_columns(state.buffer),
                                           width);
  const std::size_t room = state.screen_rows > prompt_rows + 1 ? state.screen_rows - prompt_rows - 1 : 1;
  const std::string_view text = state.partial;
  const std::size_t rows = rows_for(text_columns(text), width);
  if (rows <= room) return state.partial;
  const std::size_t skip = (rows - room) * width;
  std::string styles;
  std::size_t columns = 0;
  std::size_t pos = 0;
  while (pos < text.size() && columns < skip) {
    const std::size_t start = pos;
    if (const std::size_t past = skip_escape(text, pos); past != pos) {
      styles.append(text.substr(pos, past - pos));
      pos = past;
      continue;
    }
    (void)decode_utf8(text, pos);
    if (pos == start) ++pos;
    columns += text_columns(text.substr(start, pos - start));
  }
  return styles.append(text.substr(pos));
}

void draw_partial(LineEditorState& state, std::string& out) {
  if (state.partial.empty()) return;
  const std::string shown = visible_partial(state);
  out.append("\r\x1b[J").append(shown).push_back('\n');
  state.partial_rows = rows_for(text_columns(shown), screen_width(state));
}

void draw_prompt(LineEditorState& state, std::string& out) {
  out.append("\r\x1b[J").append(state.prompt).append(state.buffer);
  const std::size_t width = screen_width(state);
  const std::size_t p = text_columns(state.prompt);
  const std::size_t c = p + prefix_columns(state.buffer, state.cursor);
  const std::size_t t = p + text_columns(state.buffer);
  std::size_t row = c / width;
  std::size_t column = c % width;
  // A cursor right after a full row stays at the end of that row.
  if (c != 0 && column == 0) {
    row -= 1;
    column = width - 1;
  }
  state.rows = rows_for(t, width);
  state.cursor_row = row;
  if (std::size_t up = state.rows - 1 - row; up != 0) out += fmt::format("\x1b[{}A", up);
  out += '\r';
  if (column != 0) out += fmt::format("\x1b[{}C", column);
}

}  // namespace

std::size_t text_columns(std::string_view text) { return prefix_columns(text, text.size()); }

std::string status_line_bytes_locked(LineEditorState& state, std::string_view text) {
  std::string out;
  out.reserve(text.size() + state.partial.size() + state.buffer.size() + 32);
  clear_frame(state, out);
  out.append(text).push_back('\n');
  draw_partial(state, out);
  draw_prompt(state, out);
  return out;
}

std::string prompt_redraw_bytes_locked(LineEditorState& state) {
  std::string out;
  clear_frame(state, out);
  draw_partial(state, out);
  draw_prompt(state, out);
  return out;
}

std::string partial_line_bytes_locked(LineEditorState& state, std::string_view text) {
  std::string out;
  clear_frame(state, out);
  state.partial = text;
  draw_partial(state, out);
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

void print_partial_line(LineEditorState& state, std::string_view text) {
  std::lock_guard lock(state.mutex);
  write_stdout(partial_line_bytes_locked(state, text));
}

}  // namespace brelk
