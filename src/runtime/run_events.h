// What a run reports to whoever started it: one AgentEvent at a time through
// an event sink, called synchronously on the run's thread. A sink must return
// quickly (the run waits for it) and may keep what it is given: every text
// in an event is the event's own copy. A sink that drops everything is valid.
#ifndef BRELK_RUNTIME_RUN_EVENTS_H_
#define BRELK_RUNTIME_RUN_EVENTS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "log/attach.h"

namespace brelk {

namespace event {

// A streamed fragment of a model reply; `kind` is "content" or "reasoning".
struct Delta {
  std::string text;
  std::string kind;
  bool operator==(const Delta&) const = default;
};

struct ToolStarted {
  std::string name;
  std::string call_id;
  std::string args;  // the call's raw arguments text
  bool operator==(const ToolStarted&) const = default;
};

struct ToolCompleted {
  std::string name;
  std::string call_id;
  std::int32_t exit = 0;
  std::string preview;  // the first kToolPreviewChars characters of the result text
  std::vector<Part> parts;
  std::uint64_t ms = 0;
  bool operator==(const ToolCompleted&) const = default;
};

struct Usage {
  std::uint64_t in_tok = 0;
  std::uint64_t cached_tok = 0;
  std::uint64_t out_tok = 0;
  std::uint64_t reason_tok = 0;
  std::uint64_t cost_micro = 0;
  bool operator==(const Usage&) const = default;
};

// Never sent by the run itself; sinks accept it.
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};

struct ContextPressure {
  std::uint64_t approx = 0;  // the calibrated estimate
  std::uint64_t budget = 0;
  bool operator==(const ContextPressure&) const = default;
};

// A message of the steer inbox that the run has put into its log, before
// the model call that reads it; `id` is the sender's name for it.
struct InputTaken {
  std::string id;
  std::string text;
  bool operator==(const InputTaken&) const = default;
};

}  // namespace event

using AgentEvent = std::variant<event::Delta, event::ToolStarted, event::ToolCompleted, event::Usage,
                                event::Notice, event::ContextPressure, event::InputTaken>;

using EventSink = std::function<void(AgentEvent)>;

// A sink that drops every event (the command-line runs).
EventSink drop_events();

inline constexpr std::size_t kToolPreviewChars = 500;

// The first kToolPreviewChars characters of a result text; never splits a
// multi-byte character.
std::string tool_result_preview(std::string_view text);

}  // namespace brelk

#endif  // BRELK_RUNTIME_RUN_EVENTS_H_
