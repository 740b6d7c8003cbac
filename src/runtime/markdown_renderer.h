// The streamed-reply feed of the terminal: text arrives in fragments and is
// drawn line by line through an OutputSink as each line feed arrives. While
// a reasoning block is open and styling is on, lines are drawn dim and
// italic. One renderer per model call, used from that call's thread.
//
// Only the line feed is built so far; Markdown styling of the lines (and
// the pending table a later line may complete) belongs to the terminal
// renderer, which keeps this interface.
#ifndef BRELK_RUNTIME_MARKDOWN_RENDERER_H_
#define BRELK_RUNTIME_MARKDOWN_RENDERER_H_

#include <string>
#include <string_view>

#include "runtime/output_sink.h"

namespace brelk {

class MarkdownRenderer {
 public:
  // Takes the sink's styling switch as it is now. `sink` must outlive it.
  explicit MarkdownRenderer(OutputSink& sink) : sink_(sink), styling_(sink.styling()) {}
  MarkdownRenderer(const MarkdownRenderer&) = delete;
  MarkdownRenderer& operator=(const MarkdownRenderer&) = delete;

  bool reasoning_block() const { return reasoning_block_; }
  void open_reasoning_block() { reasoning_block_ = true; }

  // Appends to the line buffer; every line feed draws the completed line.
  void feed(std::string_view text);
  // Ends an open reasoning block first (drawing its partial line), then feeds.
  void write(std::string_view text);
  // Draws the partial line and closes an open reasoning block.
  void flush();

 private:
  void draw(std::string_view line);
  void draw_partial_line();

  OutputSink& sink_;
  bool styling_;
  bool reasoning_block_ = false;
  std::string line_;
};

inline void markdown_feed(MarkdownRenderer& r, std::string_view text) { r.feed(text); }
inline void markdown_write(MarkdownRenderer& r, std::string_view text) { r.write(text); }
inline void markdown_flush(MarkdownRenderer& r) { r.flush(); }

}  // namespace brelk

#endif  // BRELK_RUNTIME_MARKDOWN_RENDERER_H_
