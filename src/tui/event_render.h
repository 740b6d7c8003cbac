// One API event as the terminal client prints it: tool calls, notices,
// message state changes, the end of a run, and the streamed answer through
// the Markdown renderer when one is given.
#ifndef BRELK_TUI_EVENT_RENDER_H_
#define BRELK_TUI_EVENT_RENDER_H_

#include "runtime/markdown_renderer.h"
#include "runtime/output_sink.h"
#include "store/api_event.h"

namespace brelk {

// Never creates a renderer: without one, deltas print nothing and a
// completed answer prints whole.
void render_api_event(const Event& event, OutputSink& output, MarkdownRenderer* renderer);

}  // namespace brelk

#endif  // BRELK_TUI_EVENT_RENDER_H_
