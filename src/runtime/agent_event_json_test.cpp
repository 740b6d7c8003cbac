/*
 * Checks the mapping of agent events to API fields with a table of events and the exact JSON text
 * each must give. Comparing serialized text rather than objects makes member order count as well
 * as the values.
 */
#include "runtime/agent_event_json.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json/serialize.hpp>

namespace brelk {
namespace {

TEST(AgentEventFieldsTest, EachEventBecomesItsTypeWithSortedFields) {
  struct Case {
    AgentEvent event;
    std::string type;
    std::string fields;
  };
  Part image{"image", "/tmp/a.png", "image/png", 12, 3, 4};
  // The initializers are positional, so the numbers differ to expose swapped fields: Usage{10, 2,
  // 5, 1, 7} must give in_tok 10, cached_tok 2, out_tok 5, reason_tok 1 and cost_micro 7.
  const Case cases[] = {
      {event::Delta{"Прив", "content"}, "assistant.delta", R"({"kind":"content","text":"Прив"})"},
      {event::Delta{"hm", "reasoning"}, "assistant.delta", R"({"kind":"reasoning","text":"hm"})"},
      {event::ToolStarted{"run", "c1", R"({"command":"ls"})"}, "tool.started",
       R"({"args":"{\"command\":\"ls\"}","call_id":"c1","name":"run"})"},
      {event::ToolCompleted{"run", "c1", -1, "out", {image}, 42}, "tool.completed",
       R"({"call_id":"c1","exit":-1,"ms":42,"name":"run","parts":[{"kind":"image","path":"/tmp/a.png",)"
       R"("mime":"image/png","bytes":12,"width":3,"height":4}],"preview":"out"})"},
      {event::ToolCompleted{"ctx", "c2", 0, "", {}, 0}, "tool.completed",
       R"({"call_id":"c2","exit":0,"ms":0,"name":"ctx","parts":[],"preview":""})"},
      {event::Usage{10, 2, 5, 1, 7}, "usage",
       R"({"cached_tok":2,"cost_micro":7,"in_tok":10,"out_tok":5,"reason_tok":1})"},
      {event::Notice{"внимание"}, "notice", R"({"text":"внимание"})"},
      {event::ContextPressure{900, 1000}, "context.pressure", R"({"approx":900,"budget":1000})"},
      {event::InputTaken{"m-1", "и ещё"}, "message.applied", R"({"message_id":"m-1","text":"и ещё"})"},
  };
  for (const Case& c : cases) {
    // The table is const, so the event is copied into the call and only that copy is moved from.
    ApiEventFields mapped = agent_event_fields(c.event);
    EXPECT_EQ(mapped.type, c.type);
    EXPECT_EQ(boost::json::serialize(mapped.fields), c.fields) << c.type;
  }
}

}  // namespace
}  // namespace brelk
