#include "runtime/markdown_renderer.h"

namespace brelk {

namespace {

constexpr std::string_view kReasoningStyle = "\x1b[90;3m";
constexpr std::string_view kResetStyle = "\x1b[0m";

}  // namespace

void MarkdownRenderer::feed(std::string_view text) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
      line_.append(text);
      return;
    }
    line_.append(text.substr(0, newline));
    draw(line_);
    line_.clear();
    text.remove_prefix(newline + 1);
  }
}

void MarkdownRenderer::write(std::string_view text) {
  if (reasoning_block_) {
    draw_partial_line();
    reasoning_block_ = false;
  }
  feed(text);
}

void MarkdownRenderer::flush() {
  draw_partial_line();
  reasoning_block_ = false;
}

void MarkdownRenderer::draw_partial_line() {
  if (line_.empty()) return;
  draw(line_);
  line_.clear();
}

void MarkdownRenderer::draw(std::string_view line) {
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
