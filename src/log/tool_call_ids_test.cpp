/*
 * Checks how repeated tool-call ids are renamed, first on a bare ToolCallIds and then on whole
 * record lists. The lists are built from minimal replies and results, edited in place by
 * unique_call_ids and flattened to strings such as "call x" and "result x". One comparison then
 * covers the new names, the record order and the pairing of results with calls.
 */
#include "log/tool_call_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brelk {
namespace {

Rec reply(std::vector<std::string> ids) {
  Rec::Assistant a;
  for (std::string& id : ids) a.tool_calls.push_back(Call{std::move(id), "run", "{}"});
  return a;
}

Rec result(std::string id) {
  Rec::ToolResult r;
  r.call_id = std::move(id);
  r.tool = "run";
  return r;
}

// The ids of every call and every result, in record order.
std::vector<std::string> ids_of(const std::vector<Rec>& records) {
  std::vector<std::string> out;
  for (const Rec& r : records) {
    if (const auto* a = r.get_if<Rec::Assistant>()) {
      for (const Call& c : a->tool_calls) out.push_back("call " + c.id);
    } else if (const auto* t = r.get_if<Rec::ToolResult>()) {
      out.push_back("result " + t->call_id);
    }
  }
  return out;
}

// The steps share one set of ids, so their order matters. With call_1, call_1_1 and the added
// call_1_2 taken, the third claim tries suffixes 1 and 2 and settles on 3. make_up(1) forms
// "call_1" and passes it to claim, hence call_1_4.
TEST(ToolCallIds, ATakenIdGivesWayToTheNextFreeSuffixAndTheFirstUseKeepsIt) {
  ToolCallIds ids;
  EXPECT_EQ(ids.claim("call_1"), "call_1");
  EXPECT_EQ(ids.claim("call_1"), "call_1_1");
  ids.add("call_1_2");
  EXPECT_EQ(ids.claim("call_1"), "call_1_3");
  EXPECT_EQ(ids.make_up(1), "call_1_4");
  EXPECT_EQ(ids.make_up(0), "call_0");
  EXPECT_EQ(ids.claim("call_0"), "call_0_1");
  EXPECT_EQ(ids.claim("toolu_x"), "toolu_x");
}

// In the last case the provider's own x_1 is taken before x repeats, so the third call skips x_1
// and becomes x_2. Its result still says x and finds the call through the queue kept under x.
TEST(UniqueCallIds, RepeatedIdsOfALogAreRenamedAndTheirResultsFollow) {
  struct Case {
    const char* what;
    std::vector<Rec> records;
    std::vector<std::string> expected;
  } cases[] = {
      {"unique ids stay",
       {reply({"a", "b"}), result("a"), result("b"), reply({"c"}), result("c")},
       {"call a", "call b", "result a", "result b", "call c", "result c"}},
      {"one id in every reply",
       {reply({"call_1"}), result("call_1"), reply({"call_1"}), result("call_1"), reply({"call_1"}),
        result("call_1")},
       {"call call_1", "result call_1", "call call_1_1", "result call_1_1", "call call_1_2",
        "result call_1_2"}},
      {"twice in one reply",
       {reply({"x", "x"}), result("x"), result("x")},
       {"call x", "call x_1", "result x", "result x_1"}},
      {"a result that comes again goes to the latest call",
       {reply({"x"}), result("x"), reply({"x"}), result("x"), result("x")},
       {"call x", "result x", "call x_1", "result x_1", "result x_1"}},
      {"a repeat meets an id the provider sent with the suffix",
       {reply({"x"}), result("x"), reply({"x_1"}), result("x_1"), reply({"x"}), result("x")},
       {"call x", "result x", "call x_1", "result x_1", "call x_2", "result x_2"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolCallIds used = unique_call_ids(c.records);
    EXPECT_EQ(ids_of(c.records), c.expected);
    for (const std::string& e : c.expected) {
      // The returned set must hold the new names too, or a later claim could hand one out again.
      if (e.starts_with("call ")) {
        EXPECT_TRUE(used.contains(e.substr(5))) << e;
      }
    }
  }
}

}  // namespace
}  // namespace brelk
