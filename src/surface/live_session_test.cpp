/*
 * Checks fold_running_answer against a table of event lists. Each list is folded one event at a
 * time, beginning with no answer, and the end state is compared as a whole with the one wanted.
 * The helpers build plain events in memory, so no session, lock or store takes part.
 */
#include "surface/live_session.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

namespace brelk {
namespace {

namespace json = boost::json;

Event event(std::string type, std::optional<std::string> run_id, json::object fields = {}) {
  return Event{.seq = 0,
               .session_id = "s",
               .run_id = std::move(run_id),
               .type = std::move(type),
               .fields = std::move(fields)};
}
// The run defaults to "r1", the run most cases open. A case passes nullopt for a delta that
// belongs to no run, or another id for a delta that must be ignored.
Event delta(const std::string& kind, const std::string& text, std::optional<std::string> run_id = "r1") {
  return event("assistant.delta", run_id, {{"kind", kind}, {"text", text}});
}

// The answer starts as none, so a list without "run.started" shows whether a delta alone can open
// one.
std::optional<RunningAnswer> fold_all(const std::vector<Event>& events) {
  std::optional<RunningAnswer> answer;
  for (const Event& e : events) fold_running_answer(answer, e);
  return answer;
}

TEST(RunningAnswer, HoldsTheReplyInFlightAndTheToolsOfItsRun) {
  const StartedTool tool{"c1", "run", R"({"command":"ls"})"};
  const Event started = event("run.started", "r1");
  const Event usage = event("usage", "r1", {{"in_tok", 1}});
  const Event tool_started = event("tool.started", "r1",
                                   {{"args", tool.args}, {"call_id", "c1"}, {"name", "run"}});
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::optional<RunningAnswer> want;
  };
  // In the usage case "Проверю." is dropped when the usage comes, the tool started afterwards is
  // kept, and "Гот" begins a new reply, which leaves the text "Гот" with one tool.
  const Case cases[] = {
      {"deltas of no run (a mirrored sub-agent) make none",
       {delta("content", "a", std::nullopt)},
       std::nullopt},
      {"a reply streaming",
       {started, delta("reasoning", "хм"), delta("content", "При"), delta("content", "вет")},
       RunningAnswer{"r1", "Привет", "хм", {}}},
      {"a reply reported by its usage is the transcript's",
       {started, delta("content", "Проверю."), usage, tool_started, delta("content", "Гот")},
       RunningAnswer{"r1", "Гот", "", {tool}}},
      {"another run's deltas are not this run's",
       {started, delta("content", "a"), delta("content", "b", "r0")},
       RunningAnswer{"r1", "a", "", {}}},
      {"the run's end closes it",
       {started, delta("content", "a"), event("run.finished", "r1")},
       std::nullopt},
      {"a new run starts afresh",
       {started, delta("content", "a"), tool_started, event("run.started", "r2"),
        delta("content", "b", "r2")},
       RunningAnswer{"r2", "b", "", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_all(c.events), c.want) << c.what;
}

}  // namespace
}  // namespace brelk
