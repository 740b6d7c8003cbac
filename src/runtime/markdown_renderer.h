// The streamed-reply feed of the terminal: text arrives in fragments and is
// drawn line by line through an OutputSink as each line feed arrives. Every
// line is printed as it came, except that consecutive lines starting with
// "|" are held back and, when they form a pipe table (a header row, then a
// delimiter row of ":"/"-" cells), redrawn with box-drawing characters once
// the table ends. While a reasoning block is open and styling is on, lines
// are drawn dim and italic. On a sink that shows the line in flight, the
// unterminated line is shown as it grows (unless it may be a table row) and
// printed once it ends. One renderer per model call, used from that call's
// thread; dropping it unflushed discards what is pending, the line shown
// included.
#ifndef BRELK_RUNTIME_MARKDOWN_RENDERER_H_
#define BRELK_RUNTIME_MARKDOWN_RENDERER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/output_sink.h"

namespace brelk {

class MarkdownRenderer {
 public:
  // Takes the sink's styling switch as it is now. `sink` must outlive it.
  explicit MarkdownRenderer(OutputSink& sink) : sink_(sink), styling_(sink.styling()) {}
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;
  ~MarkdownRenderer() { hide_line_in_flight(); }

  void open_reasoning_block() { reasoning_block_ = true; }

  // Appends to the line buffer; every line feed hands the completed line on.
  void feed(std::string_view text);
  // Ends an open reasoning block first (drawing its partial line and any
  // pending table), then feeds.
  void write(std::string_view text);
  // Draws the partial line and the pending table, and closes an open
  // reasoning block.
  void flush();

 private:
  void take_line(std::string line);
  void draw_table();
  void draw(std::string_view line);
  void close_reasoning_block();
  void show_line_in_flight();
  void hide_line_in_flight();

  OutputSink& sink_;
  bool styling_;
  bool reasoning_block_ = false;
  std::string line_;
  std::vector<std::string> rows_;  // pending "|" lines, as they arrived
  std::string shown_;              // the line in flight as the sink shows it
};

inline void markdown_feed(MarkdownRenderer& r, std::string_view text) { r.feed(text); }
inline void markdown_write(MarkdownRenderer& r, std::string_view text) { r.write(text); }
inline void markdown_flush(MarkdownRenderer& r) { r.flush(); }

// The cells of one table row: trimmed, outer bars dropped, split at every
// bar, each cell trimmed; at least one cell.
std::vector<std::string> split_table_row(std::string_view row);

// `left`, then per column "─" (width + 2 times) and `mid`, the last column
// closed by `right`.
std::string table_border_line(const std::vector<std::size_t>& widths, std::string_view left,
                              std::string_view mid, std::string_view right);

}  // namespace brelk

#endif  // BRELK_RUNTIME_MARKDOWN_RENDERER_H_
