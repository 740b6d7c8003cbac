/*
 * Turns text fragments into finished terminal lines. feed cuts the text at line feeds and
 * take_line sorts each finished line: one that starts with a bar waits in rows_, while any other
 * first sends the waiting rows through draw_table and is then drawn. Printed lines all pass
 * through draw, which takes the line in flight away before it prints. flush and
 * close_reasoning_block empty line_ and then rows_ while reasoning_block_ is still set, so pending
 * text keeps the style it arrived under.
 */
#include "runtime/markdown_renderer.h"

#include <algorithm>
#include <utility>

#include "base/terminal_text.h"
#include "base/unicode.h"

namespace brelk {

namespace {

constexpr std::string_view kReasoningStyle = "\x1b[90;3m";
constexpr std::string_view kResetStyle = "\x1b[0m";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kHorizontal = "─";
// The most of a line in flight that is shown: a screen's worth, and a line
// that grows past it costs no more per piece.
constexpr std::size_t kShownBytes = 8 * 1024;

std::string_view trim_bars(std::string_view text) {
  while (!text.empty() && text.front() == '|') text.remove_prefix(1);
  while (!text.empty() && text.back() == '|') text.remove_suffix(1);
  return text;
}

// What is left between the outer bars, trimmed on both sides of them.
std::string_view row_inner(std::string_view row) { return trim(trim_bars(trim(row))); }

bool is_table_row(std::string_view line) {
  std::string_view start = trim_start(line);
  return !start.empty() && start.front() == '|';
}

// Every cell must be non-empty and hold nothing but ":" and "-". "|---||---|" fails on its empty
// middle cell, and the rows are then printed as text.
bool is_delimiter_row(std::string_view row) {
  std::string_view inner = row_inner(row);
  if (inner.empty()) return false;
  while (true) {
    const std::size_t bar = inner.find('|');
    // At the last cell `bar` is npos and substr(0, npos) takes all that is left, so that cell
    // needs no branch of its own.
    std::string_view cell = trim(inner.substr(0, bar));
    if (cell.empty() || cell.find_first_not_of(":-") != std::string_view::npos) return false;
    if (bar == std::string_view::npos) return true;
    inner.remove_prefix(bar + 1);
  }
}

// "--:" is right-aligned; ":--" and ":-:" both count as left, and so does a lone ":", whose first
// character is the colon too.
bool right_aligned(std::string_view delimiter_cell) {
  return !delimiter_cell.empty() && delimiter_cell.back() == ':' && delimiter_cell.front() != ':';
}

}  // namespace

std::vector<std::string> split_table_row(std::string_view row) {
  std::string_view inner = trim_bars(trim(row));
  std::vector<std::string> cells;
  while (true) {
    const std::size_t bar = inner.find('|');
    cells.emplace_back(trim(inner.substr(0, bar)));
    if (bar == std::string_view::npos) return cells;
    inner.remove_prefix(bar + 1);
  }
}

std::string table_border_line(const std::vector<std::size_t>& widths, std::string_view left,
                              std::string_view mid, std::string_view right) {
  std::string line(left);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // The extra 2 matches the blank row_line puts on each side of a cell: a column of width 5 gets
    // 7 dashes.
    for (std::size_t n = 0; n < widths[i] + 2; ++n) line += kHorizontal;
    line += i + 1 == widths.size() ? right : mid;
  }
  return line;
}

void MarkdownRenderer::feed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(text);
      break;
    }
    line_.append(text.substr(0, newline));
    take_line(std::exchange(line_, std::string()));
    text.remove_prefix(newline + 1);
  }
  show_line_in_flight();
}

void MarkdownRenderer::show_line_in_flight() {
  if (!sink_.shows_partial()) return;
  const std::string_view start = trim_start(line_);
  // Blank space may still grow into an indented table row, so it is held back like a row that has
  // already begun.
  if (start.empty() || start.front() == '|') {
    hide_line_in_flight();
    return;
  }
  // No table row: a table above is complete and goes first.
  draw_table();
  std::string_view tail = line_;
  std::string shown;
  if (tail.size() > kShownBytes) {
    tail.remove_prefix(tail.size() - kShownBytes);
    // The cut falls at a byte count and may split a UTF-8 character. Bytes of the form 10xxxxxx
    // continue one, so they are dropped until a character starts.
    while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
      tail.remove_prefix(1);
    shown = "…";
  }
  // A carriage return at the end may be half of a "\r\n" split between two pieces; left in, it
  // would show up as an escape.
  std::string without_returns;
  for (const char c : tail) {
    if (c != '\r') without_returns.push_back(c);
  }
  shown += terminal_line(without_returns);
  if (reasoning_block_ && styling_)
    shown = std::string(kReasoningStyle) + shown + std::string(kResetStyle);
  if (shown == shown_) return;
  sink_.show_partial(shown);
  shown_ = std::move(shown);
}

void MarkdownRenderer::hide_line_in_flight() {
  // An empty shown_ means the sink shows nothing, so the clearing call goes out once per shown
  // line.
  if (shown_.empty()) return;
  shown_.clear();
  sink_.show_partial("");
}

void MarkdownRenderer::write(std::string_view text) {
  close_reasoning_block();
  feed(text);
}

void MarkdownRenderer::flush() {
  // The partial line goes first: an unterminated "|b|" still joins the table that draw_table then
  // draws.
  if (!line_.empty()) take_line(std::exchange(line_, std::string()));
  draw_table();
  close_reasoning_block();
}

void MarkdownRenderer::close_reasoning_block() {
  if (!reasoning_block_) return;
  if (!line_.empty()) take_line(std::exchange(line_, std::string()));
  draw_table();
  // Cleared last, because draw reads it to style the lines above.
  reasoning_block_ = false;
}

void MarkdownRenderer::take_line(std::string line) {
  // The model's text reaches a terminal: its control characters are shown,
  // never obeyed. A line's own carriage return stays as it came.
  const bool returned = line.ends_with('\r');
  if (returned) line.pop_back();
  line = terminal_line(line);
  if (returned) line.push_back('\r');
  if (is_table_row(line)) {
    rows_.push_back(std::move(line));
    return;
  }
  draw_table();
  draw(line);
}

void MarkdownRenderer::draw_table() {
  if (rows_.empty()) return;
  std::vector<std::string> rows = std::exchange(rows_, {});
  if (rows.size() < 2 || !is_delimiter_row(rows[1])) {
    for (const auto& row : rows) draw(row);
    return;
  }

  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::size_t columns = 0;
  for (const auto& row : rows) {
    cells.push_back(split_table_row(row));
    // The delimiter row counts too: "|---|---|:-|" under "| a |" makes three columns, two of them
    // with width 0.
    columns = std::max(columns, cells.back().size());
  }
  std::vector<std::size_t> widths(columns, 0);
  std::vector<std::vector<std::size_t>> lengths(cells.size());
  for (std::size_t r = 0; r < cells.size(); ++r) {
    // The delimiter row is never printed, so its dashes must not widen a column. Its entry in
    // `lengths` stays empty, and row_line must not be called for row 1.
    if (r == 1) continue;
    for (const auto& cell : cells[r]) lengths[r].push_back(count_chars(cell));
    for (std::size_t c = 0; c < lengths[r].size(); ++c) widths[c] = std::max(widths[c], lengths[r][c]);
  }
  std::vector<bool> right(columns, false);
  for (std::size_t c = 0; c < cells[1].size(); ++c) right[c] = right_aligned(cells[1][c]);

  auto row_line = [&](std::size_t r) {
    std::string line(kVertical);
    for (std::size_t c = 0; c < columns; ++c) {
      const bool present = c < cells[r].size();
      // Cannot wrap below zero, as widths[c] is the maximum over the printed rows. "3" in a column
      // of width 3 gets 2 blanks.
      const std::size_t fill = widths[c] - (present ? lengths[r][c] : 0);
      line += ' ';
      if (right[c]) line.append(fill, ' ');
      if (present) line += cells[r][c];
      if (!right[c]) line.append(fill, ' ');
      line += ' ';
      line += kVertical;
    }
    return line;
  };

  draw(table_border_line(widths, "┌", "┬", "┐"));
  draw(row_line(0));
  if (cells.size() > 2) draw(table_border_line(widths, "├", "┼", "┤"));
  for (std::size_t r = 2; r < cells.size(); ++r) draw(row_line(r));
  draw(table_border_line(widths, "└", "┴", "┘"));
}

void MarkdownRenderer::draw(std::string_view line) {
  hide_line_in_flight();
  if (reasoning_block_ && styling_) {
    std::string styled;
    styled.reserve(kReasoningStyle.size() + line.size() + kResetStyle.size());
    styled.append(kReasoningStyle).append(line).append(kResetStyle);
    sink_write_owned(sink_, std::move(styled));
    return;
  }
  sink_write(sink_, line);
}

}  // namespace brelk
