// One API event as the terminal client prints it: tool calls, notices,
// message state changes, the end of a run, and the streamed answer through
// the Markdown renderer when one is given.
#ifndef BRELK_TUI_EVENT_RENDER_H_
#define BRELK_TUI_EVENT_RENDER_H_

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "api/event.h"
#include "runtime/markdown_renderer.h"
#include "runtime/output_sink.h"

namespace brelk {

// One of the type's own fields as printed: its text, with control
// characters shown (`terminal_text`), when it is a string, else `fallback`.
std::string event_text(const Event& event, std::string_view name, std::string_view fallback = "");

// What a call runs, from its arguments as the model's JSON text or as
// parsed: the command, else its args joined; empty when it names neither.
std::string call_command(const boost::json::value& arguments);

// A delta of the model's reasoning ("kind" exactly "reasoning"), not of its answer.
bool is_reasoning_delta(const Event& event);

// What the calls under way run, by call id: a call prints one line when it
// is done, "[{name}] {command} → exit={exit} {ms} мс" with its output's
// first lines below: the local commands' header without its byte count,
// which the event does not carry.
using ToolCommands = std::map<std::string, std::string>;

// Never creates a renderer: without one, deltas print nothing and a
// completed answer prints whole. `tools` is kept from one event of the
// stream to the next.
void render_api_event(const Event& event, OutputSink& output, MarkdownRenderer* renderer,
                      ToolCommands& tools);

}  // namespace brelk

#endif  // BRELK_TUI_EVENT_RENDER_H_
