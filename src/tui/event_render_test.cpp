#include "tui/event_render.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brelk {
namespace {

using ::testing::ElementsAre;

Event event(std::string type, std::string fields) {
  Event e;
  e.seq = 1;
  e.session_id = "s";
  e.type = std::move(type);
  e.fields = boost::json::parse(fields);
  return e;
}

struct Screen {
  std::vector<std::string> lines;
  OutputSink sink{[this](std::string_view text) { lines.emplace_back(text); }};
};

TEST(RenderApiEvent, LinesByTypeWithDefaults) {
  struct Case {
    std::string type, fields;
    std::vector<std::string> lines;
  } cases[] = {
      {"notice", R"({"text": "контекст сжат"})", {"[brelk] контекст сжат"}},
      {"notice", R"({"text": 5})", {"[brelk] "}},
      {"tool.started", R"({"name": "run", "args": {"command": "ls"}})", {R"([run] {"command":"ls"})"}},
      {"tool.started", R"({})", {"[tool] null"}},
      {"tool.completed", R"({"name": "run", "exit": 0, "preview": "ok"})", {"[run] exit=0 ok"}},
      {"tool.completed", R"({"name": "run", "preview": "ok"})", {"[run] exit=null ok"}},
      {"run.finished", R"({"status": "error", "error": "boom"})", {"run завершён: error — boom"}},
      {"run.finished", R"({"status": "ok", "error": null})", {"run завершён: ok"}},
      {"run.finished", R"({})", {"run завершён: ?"}},
      {"message.accepted", R"({"text": "привет"})", {"message.accepted: привет"}},
      {"message.cancelled", R"({})", {"message.cancelled: "}},
      {"assistant.completed", R"({"text": "весь\nответ"})", {"весь\nответ"}},
      {"assistant.completed", R"({"text": null})", {}},
      {"assistant.delta", R"({"text": "не видно"})", {}},
      {"run.started", R"({})", {}},
      {"usage", R"({"in": 1})", {}},
  };
  for (const auto& c : cases) {
    Screen screen;
    render_api_event(event(c.type, c.fields), screen.sink, nullptr);
    EXPECT_EQ(screen.lines, c.lines) << c.type << " " << c.fields;
  }
}

TEST(RenderApiEvent, DeltasGoThroughTheRenderer) {
  Screen screen;
  MarkdownRenderer renderer(screen.sink);
  render_api_event(event("assistant.delta", R"({"text": "думаю", "kind": "reasoning"})"), screen.sink, &renderer);
  render_api_event(event("assistant.delta", R"({"text": "Пер"})"), screen.sink, &renderer);
  render_api_event(event("tool.started", R"({"name": "run"})"), screen.sink, &renderer);
  render_api_event(event("assistant.delta", R"({"text": "вая\nвто", "kind": "content"})"), screen.sink, &renderer);
  render_api_event(event("run.finished", R"({"status": "ok"})"), screen.sink, &renderer);
  // Hidden reasoning prints nothing; a tool line comes before the rest of
  // an incomplete answer line; the end of the run flushes it.
  EXPECT_THAT(screen.lines, ElementsAre("[run] null", "Первая", "вто", "run завершён: ok"));

  Screen shown;
  shown.sink.set_show_reasoning(true);
  MarkdownRenderer r(shown.sink);
  render_api_event(event("assistant.delta", R"({"text": "думаю", "kind": "reasoning"})"), shown.sink, &r);
  render_api_event(event("assistant.delta", R"({"text": "ответ"})"), shown.sink, &r);
  render_api_event(event("assistant.completed", R"({"text": "ответ"})"), shown.sink, &r);
  EXPECT_THAT(shown.lines, ElementsAre("думаю", "ответ"));
}

}  // namespace
}  // namespace brelk
