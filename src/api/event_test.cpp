/*
 * Pins the exact text of events in both directions. Writing tests build an event by hand and
 * compare the direct form, the generic object and the stream frames with literal JSON, so key
 * order counts as much as content. Reading tests start from literal text and check the resulting
 * fields or the error message. One test joins the two by writing a parsed event and reading it
 * back, and the last covers events nested in an array and in a map.
 */
#include "api/event.h"

#include <gtest/gtest.h>

#include "base/json_write.h"
#include "tests/support/api/event_text.h"
#include "tests/support/api/whole_texts.h"

namespace brelk {
namespace {

namespace json = boost::json;
using testing::deserialize_event;

// The run id is set and `fields` keeps its default, an empty object, so each test adds only what
// it is about.
Event run_started() {
  Event e;
  e.seq = 4;
  e.session_id = "s1";
  e.run_id = "r1";
  e.type = "run.started";
  return e;
}

TEST(ApiEvent, RunStartedDirectAndGenericForms) {
  Event e = run_started();
  EXPECT_EQ(event_json(e), R"({"seq":4,"session_id":"s1","run_id":"r1","type":"run.started"})");
  // The same event in another order: `run_id` now stands before `seq`, because the envelope keys
  // are sorted here as well.
  EXPECT_EQ(to_json_text(event_to_value(e)),
            R"({"run_id":"r1","seq":4,"session_id":"s1","type":"run.started"})");
}

TEST(ApiEvent, FieldsFollowTheEnvelopeSortedWithNegativeExitAndEmptyParts) {
  Event e;
  e.seq = 9;
  e.session_id = "s";
  e.type = "tool.completed";
  // The members are given unsorted, so the expected run from `call_id` to `preview` can only come
  // from the writer's sorting. The run id was never set and must still appear, as null.
  e.fields = json::object{{"preview", "x"},         {"name", "sh"}, {"exit", -1},
                          {"parts", json::array()}, {"ms", 12u},    {"call_id", "c1"}};
  EXPECT_EQ(event_json(e),
            R"({"seq":9,"session_id":"s","run_id":null,"type":"tool.completed","call_id":"c1",)"
            R"("exit":-1,"ms":12,"name":"sh","parts":[],"preview":"x"})");
}

TEST(ApiEvent, NullFieldsAddNothing) {
  Event e = run_started();
  // This makes the value a JSON null instead of an empty object; the written text must be the same
  // for both.
  e.fields = nullptr;
  EXPECT_EQ(event_json(e), R"({"seq":4,"session_id":"s1","run_id":"r1","type":"run.started"})");
}

TEST(ApiEvent, Frames) {
  Event e = run_started();
  EXPECT_EQ(
      session_event_frame(e),
      "id: 4\ndata: {\"seq\":4,\"session_id\":\"s1\",\"run_id\":\"r1\",\"type\":\"run.started\"}\n\n");
  EXPECT_EQ(global_event_frame(R"({"type":"session.updated"})"),
            "data: {\"type\":\"session.updated\"}\n\n");
  EXPECT_EQ(kKeepAliveFrame, ":\n\n");
  // A control character inside a text stays escaped, so the data is one line.
  e.fields = json::object{{"text", "a\nb"}};
  EXPECT_EQ(session_event_frame(e).find("\n"), std::string("id: 4").size());
}

TEST(ApiEvent, Readers) {
  struct Case {
    std::string data;
    std::string error;  // empty: reads
    // Compared only when the case reads. The default fits events that have envelope members alone.
    std::string fields = "{}";
  };
  // An expected error is only a part of the message, so a case may leave out position or value. A
  // missing field is reported where the object ends: the text without `seq` is 29 characters long
  // and its closing brace is column 29.
  const Case cases[] = {
      {R"({"type":"approval.requested","seq":3,"session_id":"s","x":[1],"y":null})", "",
       R"({"x":[1],"y":null})"},
      {R"({"seq":1,"session_id":"s","type":"t","run_id":null})", ""},
      {R"({"seq":1,"session_id":"s","type":"t","a":1,"a":2})", "", R"({"a":2})"},
      {R"({"session_id":"s","type":"t"})", "missing field `seq` at line 1 column 29"},
      {R"({"seq":1,"type":"t"})", "missing field `session_id` at line 1 column 20"},
      {R"({"seq":-1,"session_id":"s","type":"t"})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":1.5,"session_id":"s","type":"t"})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"seq":1e2,"session_id":"s","type":"t"})", "invalid type: floating point"},
      {R"({"seq":1,"session_id":"s","type":"t","seq":2})", "duplicate field `seq`"},
      {R"({"seq":1,"session_id":"s","run_id":null,"run_id":"r","type":"t"})",
       "duplicate field `run_id`"},
      {R"({"seq":1,"session_id":"s","type":5})", "invalid type: integer `5`, expected a string"},
      {R"([1,"s",null,"t"])", "invalid type: sequence, expected struct Event"},
      {R"({"seq":1,"session_id":"s","type":"t"} x)", "trailing characters"},
      {"{\"seq\":1,\"session_id\":\"s\",\"type\":\"t\"}\n ", ""},
  };
  for (const auto& c : cases) {
    auto e = parse_sse_event(c.data);
    if (c.error.empty()) {
      // ASSERT leaves the test at the first wrong outcome, because the value may be read only on
      // success and the error only on failure. Later cases are then not run.
      ASSERT_TRUE(e.ok()) << c.data << ": " << e.error().message();
      EXPECT_EQ(to_json_text(e->fields), c.fields) << c.data;
    } else {
      ASSERT_FALSE(e.ok()) << c.data;
      EXPECT_NE(e.error().message().find(c.error), std::string::npos)
          << c.data << " -> " << e.error().message();
    }
  }
}

TEST(ApiEvent, AbsentRunIdIsNoneAndRoundTrips) {
  auto e = parse_sse_event(R"({"seq":7,"session_id":"s","type":"approval.resolved","allow":true,)"
                           R"("approval_id":"a"})");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->run_id);
  EXPECT_EQ(
      event_json(*e),
      R"({"seq":7,"session_id":"s","run_id":null,"type":"approval.resolved","allow":true,"approval_id":"a"})");
  auto again = parse_sse_event(event_json(*e));
  ASSERT_TRUE(again.ok());
  // The first text had no `run_id` and the written one has it as null. Both read as an empty
  // optional, so the member-by-member equality holds.
  EXPECT_EQ(*again, *e);
}

TEST(ApiEvent, HistoryArrayAndStoredMap) {
  auto list = deserialize_event(
      R"([{"seq":1,"session_id":"s","type":"a"},{"seq":2,"session_id":"s","type":"b"}])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].type, "b");
  // One element without its `session_id` fails the whole array.
  EXPECT_FALSE(deserialize_event(R"([{"seq":1,"type":"a"}])").ok());

  JsonReader r(R"({"s2":[{"seq":5,"session_id":"x","type":"b"}],"s1":[]})");
  std::map<std::string, std::vector<Event>> events;
  deserialize_stored_event(r, events);
  // The reader collects its error as it goes, so finish() is called before ok() is asked, and the
  // answer covers the end of the text too.
  r.finish();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(events.size(), 2u);
  // The map orders by key, so `s1` comes first although the text gives it second; its empty array
  // still makes an entry.
  EXPECT_EQ(events.begin()->first, "s1");
  // The map key `s2` and the event's own `x` differ, and each is kept as written.
  EXPECT_EQ(events["s2"][0].session_id, "x");
}

}  // namespace
}  // namespace brelk
