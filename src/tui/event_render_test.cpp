/*
 * Checks what the event printer writes by feeding it events built from JSON text and comparing the
 * captured output. Most tests pass no renderer, so they see the direct output alone; the last one
 * streams deltas through a real renderer and looks at the order of the lines. The map of commands
 * is passed from call to call where a test needs a tool's start and completion to meet.
 */
#include "tui/event_render.h"

#include <algorithm>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/unicode.h"
#include "runtime/run_events.h"

namespace brelk {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// Counts newlines plus one, which suits text without a final newline: "a\nb" gives 2.
std::size_t count_of_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// Only the type and the fields matter to the printer, so the sequence number and session are
// fixed. The fields must be valid JSON, because parse throws otherwise and the test fails.
Event event(std::string type, std::string fields) {
  Event e;
  e.seq = 1;
  e.session_id = "s";
  e.type = std::move(type);
  e.fields = boost::json::parse(fields);
  return e;
}

// Each entry is one write to the sink, so it can hold several lines, as a tool preview does. The
// sink's callback points back at this object, which therefore must not be copied or moved.
struct Screen {
  std::vector<std::string> lines;
  OutputSink sink{[this](std::string_view text) { lines.emplace_back(text); }};
};

// A field of the wrong type counts as missing: a notice whose text is the number 5 prints the bare
// prefix.
TEST(RenderApiEvent, LinesByTypeWithDefaults) {
  struct Case {
    std::string type, fields;
    std::vector<std::string> lines;
  } cases[] = {
      {"notice", R"({"text": "контекст сжат"})", {"[brelk] контекст сжат"}},
      {"notice", R"({"text": 5})", {"[brelk] "}},
      {"tool.started", R"({"name": "run", "args": {"command": "ls"}})", {}},
      {"tool.completed",
       R"({"name": "run", "exit": 0, "ms": 7, "preview": "ok"})",
       {"[run] → exit=0 7 мс", "  ok"}},
      {"tool.completed", R"({"preview": "\n \n"})", {"[tool] → exit=null"}},
      {"run.finished", R"({"status": "error", "error": "boom"})", {"run завершён: ошибка — boom"}},
      {"run.finished", R"({"status": "cancelled", "error": "cancelled"})", {"run завершён: остановлен"}},
      {"run.finished",
       R"({"status": "interrupted", "error": "cancelled"})",
       {"run завершён: прерван остановкой ядра — cancelled"}},
      {"run.finished", R"({"status": "new-status"})", {"run завершён: new-status"}},
      {"run.finished", R"({"status": "ok", "error": null})", {"run завершён: готово"}},
      {"run.finished", R"({})", {"run завершён: ?"}},
      {"message.accepted", R"({"text": "привет"})", {"сообщение ждёт хода: привет"}},
      {"message.applied", R"({"text": "привет"})", {"сообщение взято в ход: привет"}},
      {"message.cancelled", R"({})", {"сообщение отменено: "}},
      {"assistant.completed", R"({"text": "весь\nответ"})", {"весь\nответ"}},
      {"assistant.completed", R"({"text": null})", {}},
      {"assistant.delta", R"({"text": "не видно"})", {}},
      {"run.started", R"({})", {}},
      {"usage", R"({"in": 1})", {}},
  };
  for (const auto& c : cases) {
    // A fresh screen and map for each case keep one case's output and commands out of the next.
    Screen screen;
    ToolCommands tools;
    render_api_event(event(c.type, c.fields), screen.sink, nullptr, tools);
    EXPECT_EQ(screen.lines, c.lines) << c.type << " " << c.fields;
  }
}

// The second call finishes before the first, so the right commands appear only if they are looked
// up by call id and not by order.
TEST(RenderApiEvent, ADoneCallShowsItsCommandAndTheWholeLinesOfItsOutput) {
  Screen screen;
  ToolCommands tools;
  auto render = [&](std::string type, std::string fields) {
    render_api_event(event(std::move(type), std::move(fields)), screen.sink, nullptr, tools);
  };
  // The arguments come as the model's JSON text.
  render("tool.started",
         R"({"name": "run", "call_id": "c1", "args": "{\"command\": \"ls -la && echo готово\"}"})");
  // This call's arguments come as a parsed object with a list, so together with the call above
  // both forms that call_command takes are covered.
  render("tool.started", R"({"name": "run", "call_id": "c2", "args": {"args": ["git", "status"]}})");
  EXPECT_TRUE(screen.lines.empty()) << "a call prints when it is done";
  render("tool.completed",
         R"({"name": "run", "call_id": "c2", "exit": 1, "ms": 3, "preview": "fatal\n"})");
  std::string preview;
  // Each line is 12 characters with its newline, 480 in all, so the preview stays under the limit
  // of 500 and is not taken as cut. Counted in bytes it would be 640.
  for (int i = 0; i < 40; ++i) preview += fmt::format("файл-{:02}.txt\n", i);
  render("tool.completed", json::serialize(json::object{{"name", "run"},
                                                        {"call_id", "c1"},
                                                        {"exit", 0},
                                                        {"ms", 12},
                                                        {"preview", preview}}));
  // Two entries for each call, header and preview. The assertion stops the test here if any is
  // missing, since the checks below index into the list.
  ASSERT_EQ(screen.lines.size(), 4u);
  EXPECT_EQ(screen.lines[0], "[run] git status → exit=1 3 мс");
  EXPECT_EQ(screen.lines[1], "  fatal");
  EXPECT_EQ(screen.lines[2], "[run] ls -la && echo готово → exit=0 12 мс");
  EXPECT_THAT(screen.lines[3], ::testing::StartsWith("  файл-00.txt\n  файл-01.txt\n"));
  // Fifteen lines are shown, 00 to 14, and the other 25 of the 40 are only counted.
  EXPECT_THAT(screen.lines[3], ::testing::EndsWith("  файл-14.txt\n  … ещё 25 строк"));
  EXPECT_TRUE(tools.empty());
}

TEST(RenderApiEvent, APreviewCutAtItsLengthEndsAtItsLastWholeLine) {
  // Four whole lines and a fifth the core cut at 500 characters.
  std::string cut;
  for (int i = 0; i < 4; ++i) cut += std::string(99, 'b') + "\n";
  // Four lines of 100 characters and this one of 100 make exactly 500. The Cyrillic letter occurs
  // only here, so finding it in the output would show that the cut line was printed.
  cut += "в" + std::string(99, 'c');
  ASSERT_EQ(count_chars(cut), kToolPreviewChars);
  // 98 + 1 + 50 is 149 characters, so the last line counts as whole although no newline ends it,
  // and both lines are kept.
  const std::string whole = std::string(98, 'b') + "\n" + std::string(50, 'd');  // short: not cut
  for (const auto& [preview, kept] : {std::pair{cut, 4u}, std::pair{whole, 2u}}) {
    Screen screen;
    ToolCommands tools;
    render_api_event(
        event("tool.completed", json::serialize(json::object{{"name", "run"}, {"preview", preview}})),
        screen.sink, nullptr, tools);
    ASSERT_EQ(screen.lines.size(), 2u);
    EXPECT_EQ(count_of_lines(screen.lines[1]), kept);
    EXPECT_EQ(screen.lines[1].find("в"), std::string::npos);
  }
}

TEST(RenderApiEvent, DeltasGoThroughTheRenderer) {
  ToolCommands tools;
  Screen screen;
  MarkdownRenderer renderer(screen.sink);
  render_api_event(event("assistant.delta", R"({"text": "думаю", "kind": "reasoning"})"), screen.sink,
                   &renderer, tools);
  // This piece has no newline, so it waits in the renderer until the next delta completes the line
  // as "Первая".
  render_api_event(event("assistant.delta", R"({"text": "Пер"})"), screen.sink, &renderer, tools);
  render_api_event(event("tool.completed", R"({"name": "run", "exit": 0})"), screen.sink, &renderer,
                   tools);
  // A kind other than "reasoning" is part of the answer. The text after its newline waits for the
  // flush at the end of the run.
  render_api_event(event("assistant.delta", R"({"text": "вая\nвто", "kind": "content"})"), screen.sink,
                   &renderer, tools);
  render_api_event(event("run.finished", R"({"status": "ok"})"), screen.sink, &renderer, tools);
  // Hidden reasoning prints nothing; a tool line comes before the rest of
  // an incomplete answer line; the end of the run flushes it.
  EXPECT_THAT(screen.lines, ElementsAre("[run] → exit=0", "Первая", "вто", "run завершён: готово"));

  // A new screen and renderer, so that nothing from the hidden case above is left over.
  Screen shown;
  shown.sink.set_show_reasoning(true);
  MarkdownRenderer r(shown.sink);
  render_api_event(event("assistant.delta", R"({"text": "думаю", "kind": "reasoning"})"), shown.sink, &r,
                   tools);
  render_api_event(event("assistant.delta", R"({"text": "ответ"})"), shown.sink, &r, tools);
  // The completed answer repeats the streamed text; the expected list has it once, because with a
  // renderer this event only flushes.
  render_api_event(event("assistant.completed", R"({"text": "ответ"})"), shown.sink, &r, tools);
  EXPECT_THAT(shown.lines, ElementsAre("думаю", "ответ"));
}

}  // namespace
}  // namespace brelk
