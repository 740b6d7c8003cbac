#include "runtime/run_events.h"

namespace brelk {

EventSink drop_events() {
  return [](AgentEvent) {};
}

std::string tool_result_preview(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < kToolPreviewChars) {
    ++end;
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

}  // namespace brelk
