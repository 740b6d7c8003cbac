/*
 * Checks that the preview is cut by characters and not by bytes, and that the dropping sink can be
 * called with different kinds of event.
 */
#include "runtime/run_events.h"

#include <gtest/gtest.h>

#include <string>

namespace brelk {
namespace {

TEST(ToolResultPreviewTest, KeepsTheFirst500CharactersWhole) {
  struct Case {
    std::string text;
    std::string preview;
  };
  std::string cyrillic;
  for (int i = 0; i < 600; ++i) cyrillic += "ж";
  // In UTF-8 "ж" takes 2 bytes, so 500 of the 600 make 1000 bytes. The emoji is the 500th
  // character and keeps all 4 of its bytes, giving 503.
  const Case cases[] = {
      {"", ""},
      {"short", "short"},
      {std::string(500, 'a'), std::string(500, 'a')},
      {std::string(501, 'a'), std::string(500, 'a')},
      {cyrillic, cyrillic.substr(0, 1000)},
      {std::string(499, 'a') + "😀tail", std::string(499, 'a') + "😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_preview(c.text), c.preview);
}

TEST(EventSinkTest, DroppingSinkAcceptsEveryKind) {
  EventSink sink = drop_events();
  sink(event::Delta{"x", "content"});
  sink(event::ToolStarted{"run", "c1", "{}"});
  sink(event::ToolCompleted{"run", "c1", 0, "ok", {}, 5});
  sink(event::Usage{});
  sink(event::Notice{"n"});
  sink(event::ContextPressure{10, 5});
  // Pins the position of Usage in the variant; reordering the alternatives before it breaks this.
  EXPECT_EQ(AgentEvent(event::Usage{}).index(), 3u);
}

}  // namespace
}  // namespace brelk
