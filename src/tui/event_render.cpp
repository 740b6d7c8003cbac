/*
 * Prints one API event for the terminal client, choosing the branch by the event's type; a type
 * with no branch prints nothing. A tool call spans two events: the start only stores its command
 * in the caller's map, and the completion takes it out and prints a header and the output preview.
 * Streamed text goes into the Markdown renderer, which can hold an unfinished line until the end
 * of the answer or of the run flushes it. A missing or mistyped field gives a default instead of a
 * failure.
 */
#include "tui/event_render.h"

#include <string>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "base/json_write.h"
#include "base/terminal_text.h"
#include "base/unicode.h"
#include "runtime/run_events.h"
#include "runtime/turn_tools.h"
#include "tools/dispatch.h"

namespace brelk {

namespace {

namespace json = boost::json;

// Null means either that the name is missing or that the fields are not an object. A field holding
// JSON null still gives a value, so callers check its type as well.
const json::value* field(const Event& event, std::string_view name) {
  const json::object* o = event.fields.if_object();
  return o ? o->if_contains(name) : nullptr;
}

std::string compact_or_null(const Event& event, std::string_view name) {
  const json::value* v = field(event, name);
  return v ? to_json_text(*v) : std::string("null");
}

std::string command_of(const Event& event) {
  const json::value* args = field(event, "args");
  return args ? call_command(*args) : std::string();
}

// The preview the core cut at its length limit ends mid-line: only its
// whole lines are shown.
std::string whole_lines(std::string preview) {
  // A preview under the limit was not cut, so its last line is whole even without a newline.
  if (count_chars(preview) < kToolPreviewChars) return preview;
  const std::size_t last = preview.rfind('\n');
  // One long line has no newline to cut at and stays as it is, since dropping it would leave
  // nothing to show.
  if (last != std::string::npos) preview.resize(last + 1);
  return preview;
}

std::string completed_line(const Event& event, std::string_view command) {
  const json::value* ms = field(event, "ms");
  std::string line = fmt::format("[{}] ", event_text(event, "name", "tool"));
  if (!command.empty()) line.append(command).push_back(' ');
  line += fmt::format("→ exit={}", compact_or_null(event, "exit"));
  if (ms && (ms->is_int64() || ms->is_uint64())) line += fmt::format(" {} мс", to_json_text(*ms));
  return line;
}

}  // namespace

std::string event_text(const Event& event, std::string_view name, std::string_view fallback) {
  const json::value* v = field(event, name);
  return v && v->is_string() ? terminal_text(v->get_string()) : std::string(fallback);
}

bool is_reasoning_delta(const Event& event) {
  const json::value* kind = field(event, "kind");
  return kind && kind->is_string() && kind->get_string() == "reasoning";
}

std::string call_command(const json::value& arguments) {
  return call_display_text(arguments.is_string() ? parse_call_arguments(arguments.get_string())
                                                 : arguments);
}

void render_api_event(const Event& event, OutputSink& output, MarkdownRenderer* renderer,
                      ToolCommands& tools) {
  const std::string& type = event.type;
  if (type == event_type::kNotice) {
    sink_write_owned(output, fmt::format("[brelk] {}", event_text(event, "text")));
  } else if (type == event_type::kToolStarted) {
    tools[event_text(event, "call_id")] = command_of(event);
  } else if (type == event_type::kToolCompleted) {
    const auto started = tools.find(event_text(event, "call_id"));
    std::string command;
    // The entry is erased once used, so the map keeps no finished calls. If the start was not
    // seen, the command stays empty and the header leaves it out.
    if (started != tools.end()) {
      command = std::move(started->second);
      tools.erase(started);
    }
    sink_write(output, terminal_line(completed_line(event, command)));
    if (auto preview = tool_output_preview(whole_lines(event_text(event, "preview")),
                                           output.styling())) {
      sink_write_owned(output, std::move(*preview));
    }
  } else if (type == event_type::kRunFinished) {
    // What the renderer still holds must come out first, or the end of the answer would print
    // below the closing line.
    if (renderer) markdown_flush(*renderer);
    const json::value* error = field(event, "error");
    const std::string tail = error && error->is_string()
                                 ? fmt::format(" — {}", terminal_text(error->get_string()))
                                 : std::string();
    sink_write(output, fmt::format("run завершён: {}{}", event_text(event, "status", "?"), tail));
  } else if (type == event_type::kAssistantDelta) {
    if (!renderer) return;
    const std::string text = event_text(event, "text");
    if (is_reasoning_delta(event)) {
      // Hidden reasoning returns before the renderer is touched, so an answer line held there
      // stays unbroken.
      if (!output.show_reasoning()) return;
      renderer->open_reasoning_block();
      markdown_feed(*renderer, text);
      return;
    }
    markdown_write(*renderer, text);
  } else if (type == event_type::kMessageApplied || type == event_type::kMessageAccepted ||
             type == event_type::kMessageCancelled) {
    sink_write(output, fmt::format("{}: {}", type, event_text(event, "text")));
  } else if (type == event_type::kAssistantCompleted) {
    if (renderer) {
      // The deltas already brought this text, so only the held rest is written; printing the field
      // too would repeat the answer.
      markdown_flush(*renderer);
      return;
    }
    const json::value* text = field(event, "text");
    if (text && text->is_string()) sink_write(output, terminal_text(text->get_string()));
  }
}

}  // namespace brelk
