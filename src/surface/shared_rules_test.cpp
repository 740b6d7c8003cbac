// The rules the core and the web page both apply to the same events, from
// the tables under tests/shared_rules that the page's tests read too
// (web/src/sharedRules.test.ts): a change on one side that the other does
// not follow fails here or there.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api/event.h"
#include "api/event_types.h"
#include "base/json_write.h"
#include "config/settings.h"
#include "log/session_record.h"
#include "platform/fs.h"
#include "runtime/run_outcome.h"
#include "store/store_load.h"
#include "store/store_records.h"
#include "surface/live_session.h"
#include "surface/session_runs.h"

namespace brelk {
namespace {

namespace json = boost::json;

std::vector<json::object> cases_of(const std::string& name) {
  const auto text = read_file(std::filesystem::path(BRELK_SOURCE_DIR) / "tests/shared_rules" / name);
  if (!text) throw std::runtime_error(name + ": " + text.error().message());
  std::vector<json::object> cases;
  const json::value table = json::parse(*text);
  for (const json::value& c : table.at("cases").as_array()) cases.push_back(c.as_object());
  return cases;
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An event in the wire form the page reads: type, run_id and seq beside the
// type's own fields.
Event event_of(const json::object& wire) {
  Event event{.seq = 0, .session_id = "s1", .run_id = std::nullopt, .type = text_of(wire, "type")};
  json::object fields;
  for (const auto& [key, value] : wire) {
    if (key == "type") continue;
    if (key == "run_id") {
      event.run_id = std::string(value.as_string());
    } else if (key == "seq") {
      event.seq = value.to_number<std::uint64_t>();
    } else {
      fields[key] = value;
    }
  }
  event.fields = std::move(fields);
  return event;
}

TEST(SharedRules, SessionStatesAndWhetherARunIsGoing) {
  const std::vector<json::object> cases = cases_of("session_states.json");
  for (const json::object& c : cases) {
    const std::string name = text_of(c, "state");
    const std::optional<SessionState> state = session_state_named(name);
    ASSERT_TRUE(state) << name;
    EXPECT_EQ(session_state_name(*state), name);
    EXPECT_EQ(is_run_going(*state), c.at("run_going").as_bool()) << name;
  }
  // Every state the core has is in the table.
  std::size_t named = 0;
  for (int i = 0; i <= static_cast<int>(SessionState::kFailed); ++i) {
    const std::string_view name = session_state_name(static_cast<SessionState>(i));
    for (const json::object& c : cases) named += text_of(c, "state") == name ? 1 : 0;
  }
  EXPECT_EQ(named, cases.size());
}

RunOutcome agent_outcome(const json::object& end) {
  const std::string agent = text_of(end, "agent");
  if (agent == "ok") return RunOutcome::ok();
  if (agent == "limit") return RunOutcome::limit();
  if (agent == "stopped") return RunOutcome::failed(Error::cancelled());
  if (agent == "failed") return RunOutcome::failed(Error(text_of(end, "error")));
  throw std::runtime_error("run_failures.json: no agent outcome " + agent);
}

// The "run.finished" that start-up recovery writes for a run it finds going.
json::object finished_after_restart() {
  Store store;
  Session going{.id = "s1", .surface = "web", .state = SessionState::kRunning, .run_id = "r1"};
  store.sessions[going.id] = going;
  EventSequences sequences;
  (void)recover_interrupted_runs(store, sequences);
  const std::vector<Event>& events = store.events["s1"];
  if (events.empty() || events.back().type != event_type::kRunFinished)
    throw std::runtime_error("recovery wrote no run.finished");
  return events.back().fields.as_object();
}

struct CoreEnd {
  json::object finished;
  std::optional<std::pair<ApiRunEnd::Kind, bool>> kind;  // with whether shutdown had begun
};

// What the core emits for the way a run ends that `end` describes, through
// the functions the run's end goes through.
CoreEnd core_end_of(const json::object& end) {
  if (end.contains("restart_found_it_going")) return {finished_after_restart(), std::nullopt};
  const bool shutting_down = end.contains("shutting_down") && end.at("shutting_down").as_bool();
  ApiRunEnd api_end;
  if (end.contains("not_started")) {
    api_end = ApiRunEnd{ApiRunEnd::Kind::kNotStarted, text_of(end, "not_started")};
  } else {
    std::optional<std::string> crash;
    if (end.contains("forwarder_crashed")) crash = text_of(end, "forwarder_crashed");
    Status forwarded;
    if (end.contains("emit_failed")) forwarded = Error(text_of(end, "emit_failed"));
    api_end = run_end(crash, forwarded, agent_outcome(end));
  }
  return {run_close_of(api_end, shutting_down).finished, std::pair(api_end.kind, shutting_down)};
}

TEST(SharedRules, WhatTheCoreEmitsForEachWayARunEnds) {
  std::set<std::pair<ApiRunEnd::Kind, bool>> kinds;
  for (const json::object& c : cases_of("run_failures.json")) {
    const CoreEnd end = core_end_of(c.at("end").as_object());
    // Compared as text with sorted keys: the members' order is not the rule.
    EXPECT_EQ(to_json_text(end.finished), to_json_text(c.at("finished"))) << text_of(c, "name");
    if (end.kind) kinds.insert(*end.kind);
  }
  // Every kind of end, with shutdown begun and not, is in the table.
  for (ApiRunEnd::Kind kind : {ApiRunEnd::Kind::kOk, ApiRunEnd::Kind::kError,
                               ApiRunEnd::Kind::kCancelled, ApiRunEnd::Kind::kNotStarted}) {
    for (bool shutting_down : {false, true}) {
      EXPECT_TRUE(kinds.contains({kind, shutting_down}))
          << static_cast<int>(kind) << (shutting_down ? " shutting down" : "");
    }
  }
}

TEST(SharedRules, TheAnswerInFlightFoldedFromTheEvents) {
  for (const json::object& c : cases_of("running_answer.json")) {
    const std::string name = text_of(c, "name");
    std::optional<RunningAnswer> answer;
    for (const json::value& wire : c.at("events").as_array())
      fold_running_answer(answer, event_of(wire.as_object()));
    ASSERT_EQ(answer.has_value(), c.at("open").as_bool()) << name;
    if (!answer) continue;
    EXPECT_EQ(answer->text, text_of(c, "text")) << name;
    EXPECT_EQ(answer->reasoning, text_of(c, "reasoning")) << name;
    std::vector<std::string> tools;
    for (const StartedTool& tool : answer->tools) tools.push_back(tool.call_id);
    std::vector<std::string> want;
    for (const json::value& id : c.at("tools").as_array()) want.emplace_back(id.as_string());
    EXPECT_EQ(tools, want) << name;
  }
}

TEST(SharedRules, TheRangesOfTheIntegerSettings) {
  const std::vector<json::object> cases = cases_of("setting_ranges.json");
  std::set<std::string> in_table;
  for (const json::object& c : cases) {
    const std::string key = text_of(c, "key");
    in_table.insert(key);
    const auto lowest = c.at("lowest").to_number<std::uint64_t>();
    const auto highest = c.at("highest").to_number<std::uint64_t>();
    const IntegerSettingRange* range = nullptr;
    for (const IntegerSettingRange& r : kIntegerSettingRanges) {
      if (r.key == key) range = &r;
    }
    ASSERT_NE(range, nullptr) << key;
    EXPECT_EQ(range->lowest, lowest) << key;
    EXPECT_EQ(range->highest, highest) << key;

    // The edit refuses what lies outside and takes the lowest value.
    const std::string outside = fmt::format("{}: вне диапазона {}..{}", key, lowest, highest);
    const auto edit_of = [&](std::uint64_t value) {
      return apply_settings_edit(Config{}, json::object{{key, value}});
    };
    auto above = edit_of(highest + 1);
    ASSERT_FALSE(above) << key;
    EXPECT_EQ(above.error().message(), outside);
    if (lowest > 0) {
      auto below = edit_of(lowest - 1);
      ASSERT_FALSE(below) << key;
      EXPECT_EQ(below.error().message(), outside);
    }
    EXPECT_TRUE(edit_of(lowest)) << key;
  }
  // Every integer setting the core edits is in the table.
  for (const IntegerSettingRange& r : kIntegerSettingRanges)
    EXPECT_TRUE(in_table.contains(std::string(r.key))) << r.key;
  EXPECT_EQ(in_table.size(), std::size(kIntegerSettingRanges));
}

}  // namespace
}  // namespace brelk
