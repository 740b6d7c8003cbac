// Transcripts as the agent tool reads them: torn and bad lines, the final
// answer, the last done record, activity counters and the call details.
#include "agent_log.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "agent_follow.h"
#include "agent_test_home.h"
#include "base/text.h"
#include "tests/support/repeat.h"

namespace brelk::agent {
namespace {

using testing::AgentHome;

// The default times of the three kinds of line rise from 100 through 110 to 120, so a log joined
// as meta, answer, done is in time order.
const std::string kMeta = R"({"kind":"meta","ts":100,"model":"","parent":""})";
// The text is pasted into the JSON unescaped, so callers pass it already escaped: "готово\\n" puts
// a backslash and an n in the log and is read back as a real line break. The empty tool_calls list
// matters, because text beside a call does not count as an answer.
std::string answer(const std::string& text, std::uint64_t ts = 110) {
  return R"({"kind":"assistant","ts":)" + std::to_string(ts) + R"(,"text":")" + text +
         R"(","tool_calls":[]})";
}
// The status is pasted in unescaped too. Tests that need a done line without a status write it by
// hand.
std::string done(const std::string& status, std::uint64_t ts = 120) {
  return R"({"kind":"done","ts":)" + std::to_string(ts) + R"(,"status":")" + status + R"(","turns":1})";
}

// What is required depends on the kind. A done line needs exactly one textual status. An assistant
// line may lack its text or have null there, but not a number or a repeat. A meta line passes with
// a numeric, repeated text, since those fields are not checked for it. The kind itself must be a
// single string, and after the closing brace only blanks may follow.
TEST(AgentLog, StrictViewRefusesWhatItCannotTrust) {
  struct Case {
    std::string line;
    bool is_rec;
  } cases[] = {
      {R"({"kind":"done","status":"ok"})", true},
      {R"({"status":"ok","kind":"done","extra":[1,{"a":2}]})", true},
      {R"({"kind":"done","ts":5})", false},
      {R"({"kind":"done","status":"ok","status":"ok"})", false},
      {R"({"kind":"done","kind":"done","status":"ok"})", false},
      {R"({"kind":"done","status":null})", false},
      {R"({"kind":"assistant"})", true},
      {R"({"kind":"assistant","text":null,"tool_calls":[1,"x"]})", true},
      {R"({"kind":"assistant","text":5})", false},
      {R"({"kind":"assistant","tool_calls":null})", false},
      {R"({"kind":"assistant","text":"a","text":"b"})", false},
      {R"({"kind":"meta","text":5,"text":6,"status":1})", true},
      {R"({"kind":7})", false},
      {R"({"ts":1})", false},
      {R"({"kind":"usage"} x)", false},
      {R"({"kind":"usage"}  )", true},
      {R"(["kind","done"])", false},
      {R"({"kind":"done","status":"ok")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_rec(c.line).has_value(), c.is_rec) << c.line;

  // The record's own object is the first level, so depth - 1 arrays are put inside it. nested(128)
  // holds 127 arrays and is the deepest line accepted; one more array is refused.
  auto nested = [](int depth) {
    return R"({"kind":"x","deep":)" + repeat("[", depth - 1) + repeat("]", depth - 1) + "}";
  };
  EXPECT_TRUE(parse_log_rec(nested(128)));
  EXPECT_FALSE(parse_log_rec(nested(129)));
}

// Unlike the strict view, this one accepts a line without a kind, even {}. The fields it reads are
// ts, kind, tool, argv and tool_calls; one wrong type or a repeated ts refuses the whole line.
// Null is accepted for tool but not for the others, and unknown fields such as "other" are passed
// over.
TEST(AgentLog, LenientViewReadsFiveFieldsOfAnyLine) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"({"ts":7,"tool":null,"argv":["a"],"kind":"tool_result","other":{"x":1}})", true},
      {R"({"ts":1.5,"kind":"assistant"})", false},
      {R"({"ts":null,"kind":"assistant"})", false},
      {R"({"ts":-1})", false},
      {R"({"ts":"1"})", false},
      {R"({"argv":null})", false},
      {R"({"argv":["a",1]})", false},
      {R"({"tool_calls":null})", false},
      {R"({"kind":null})", false},
      {R"({"ts":1,"ts":2})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_loose_rec(c.line).has_value(), c.ok) << c.line;
}

// The last answer and the last done record win, each looked up on its own: with limit, then an
// answer, then ok, the status is ok. A torn last line costs only itself, but one invalid byte
// makes the whole log give nothing, even where good lines come before it.
TEST(AgentLog, FinalTextAndDoneStatusOfFixtureLogs) {
  AgentHome home;
  const auto dir = home.sessions();
  struct Case {
    std::string name;
    std::string log;
    std::optional<std::string> final;
    std::optional<std::string> status;
  } cases[] = {
      {"cut last line",
       kMeta + "\n" + answer("первый") + "\n" + done("ok") + "\n" + R"({"kind":"done","ts":130,"sta)",
       "первый", "ok"},
      {"two done records",
       kMeta + "\n" + done("limit") + "\n" + answer("ещё") + "\n" + done("ok") + "\n", "ещё", "ok"},
      {"done without status is no record", kMeta + "\n" + R"({"kind":"done","ts":5})" + "\n",
       std::nullopt, std::nullopt},
      {"answer before any done", kMeta + "\n" + answer("готово\\n") + "\n", "готово\n", std::nullopt},
      {"text with calls and blank text never count",
       answer("настоящий") + "\n" +
           R"({"kind":"assistant","ts":1,"text":"и вызов","tool_calls":[{"id":"1","name":"run","args":"{}"}]})" +
           "\n" + answer("   ") + "\n" + R"({"kind":"usage","ts":3})" + "\n" + done("error") + "\n",
       "настоящий", "error"},
      {"CRLF lines", answer("a") + "\r\n" + done("ok") + "\r\n", "a", "ok"},
      {"invalid byte anywhere",
       answer("a") + "\n" + done("ok") + "\n" + "{\"kind\":\"usage\",\"x\":\"\xff\"}\n", std::nullopt,
       std::nullopt},
  };
  // Each case writes the same session's log again and relies on the former content being replaced:
  // a leftover done line would give the case with no done record a status.
  for (const auto& c : cases) {
    home.write_log("1-1", c.log);
    EXPECT_EQ(final_text(dir, "1-1"), c.final) << c.name;
    EXPECT_EQ(done_status(dir, "1-1"), c.status) << c.name;
  }
  // A session without a log gives the same empty result as a log without an answer, so callers
  // cannot tell the two apart.
  EXPECT_EQ(final_text(dir, "missing"), std::nullopt);
  EXPECT_EQ(done_status(dir, "missing"), std::nullopt);
}

// The clock is fixed at 1000, and the second expected number is that clock minus the last usable
// time: 1000 - 950 = 50 with two turns. A ts of 0 or a missing one does not replace 950. A refused
// line adds neither a turn nor a time, so 990 beside a null argv leaves the age at 100. A time
// ahead of the clock gives 0 rather than a negative age.
TEST(AgentLog, ActivityCountsAssistantLinesAndTheLastTimeStamp) {
  AgentHome home;
  const auto dir = home.sessions();
  struct Case {
    std::string name;
    std::string log;
    LogActivity activity;
  } cases[] = {
      {"turns and latest non-zero ts",
       answer("a", 900) + "\n" + answer("b", 950) + "\n" + R"({"kind":"usage","ts":0})" + "\n" +
           R"({"kind":"usage"})" + "\n",
       {2, 50}},
      {"lines the lenient view refuses count for nothing",
       answer("a", 900) + "\n" + R"({"kind":"assistant","ts":1.5})" + "\n" +
           R"({"kind":"assistant","ts":990,"argv":null})" + "\n",
       {1, 100}},
      {"a torn last line is not a turn",
       answer("a", 990) + "\n" + R"({"kind":"assistant","ts":999)",
       {1, 10}},
      {"a future ts gives 0", answer("a", 2000) + "\n", {1, 0}},
      {"empty and blank logs", "\n  \n", {0, 0}},
      {"invalid UTF-8", answer("a", 900) + "\n\xc3\n", {0, 0}},
  };
  for (const auto& c : cases) {
    home.write_log("2-2", c.log);
    EXPECT_EQ(log_activity(dir, "2-2", 1000), c.activity) << c.name;
  }
  // A missing log counts like an empty one: no turns and age 0.
  EXPECT_EQ(log_activity(dir, "missing", 1000), (LogActivity{0, 0}));
}

TEST(AgentLog, LastToolAndCallDetail) {
  auto records = [](std::vector<std::string> lines) { return read_loose_records(lines); };
  // The arguments travel as JSON text inside a JSON string, so serialize escapes them and the
  // reader has to parse them a second time. That second parse is what fails for "not json",
  // leaving the tool name but no detail.
  auto call = [](const std::string& name, const std::string& args_text) {
    boost::json::object c{{"id", "c1"}, {"name", name}, {"args", args_text}};
    boost::json::object rec{{"kind", "assistant"}, {"ts", 1}, {"tool_calls", boost::json::array{c}}};
    return boost::json::serialize(rec);
  };
  // Longer than the 120 characters a status line shows, to prove that the detail is not cut at
  // this stage.
  const std::string long_command(200, 'x');
  // The detail is the command if there is one, or the list items joined by spaces, with object
  // keys sorted. When the arguments are an empty list, the first argv item stands in. An empty
  // tool name is still a name and is returned as such; only records without any tool give the
  // dash.
  struct Case {
    std::string name;
    std::vector<LooseRec> recs;
    std::string tool;
    std::optional<std::string> detail;
  } cases[] = {
      {"run with a command",
       records(
           {call("run", R"({"command":"ls -la"})"), R"({"kind":"tool_result","tool":"run","ts":2})"}),
       "run", "ls -la"},
      {"args text and list", records({call("grep", R"({"args":["-n",5,{"b":1,"a":2}]})")}), "grep",
       R"(-n 5 {"a":2,"b":1})"},
      {"args as one text", records({call("t", R"({"args":"-v"})")}), "t", "-v"},
      {"arguments that are not JSON", records({call("t", "not json")}), "t", std::nullopt},
      {"argv supplies the detail",
       records(
           {R"({"kind":"assistant","tool_calls":[{"name":"t","args":"[]"}],"argv":["first","second"]})"}),
       "t", "first"},
      {"chat-completions shape",
       records(
           {R"({"kind":"assistant","tool_calls":[{"function":{"name":"run","arguments":"{\"command\":\"pwd\"}"}}]})"}),
       "run", "pwd"},
      {"an empty tool name", records({R"({"kind":"tool_result","tool":""})"}), "", std::nullopt},
      {"no tool anywhere", records({answer("a"), R"({"kind":"usage"})"}), "—", std::nullopt},
      {"long detail kept whole here", records({call("run", R"({"command":")" + long_command + R"("})")}),
       "run", long_command},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_tool_name(c.recs), c.tool) << c.name;
    EXPECT_EQ(last_call_detail(c.recs), c.detail) << c.name;
  }
}

TEST(StatusSnapshot, ThreeLinesOrTwoWithoutALog) {
  AgentHome home;
  // A fixed clock: each log's time is set to `written`, its last record stamped then.
  const std::uint64_t written = 1'700'000'000;
  // Each letter takes two bytes in UTF-8, so the shortened command in the expected text has to be
  // cut between characters, not inside one.
  const std::string command = repeat("я", 200);
  home.write_log(
      "3-3",
      kMeta + "\n" +
          R"({"kind":"assistant","ts":1,"tool_calls":[{"id":"c","name":"run","args":"{\"command\":\")" +
          command + R"(\"}"}]})" + "\n" + R"({"kind":"tool_result","ts":)" + std::to_string(written) +
          R"(,"tool":"run","argv":[]})" + "\n");
  home.write_log("4-4", "");
  home.write_log("5-5", answer("a") + "\n\xff\n");
  const Clock::time_point written_at{std::chrono::seconds(written)};
  // The file times are set only after all logs are written, because a write would move them to the
  // real present, far from the fixed clock.
  for (const char* id : {"3-3", "4-4", "5-5"}) {
    std::filesystem::last_write_time(home.log(id), std::chrono::file_clock::from_sys(written_at));
  }
  // Read three seconds later: the logs are fresh, so alive.
  const Clock::time_point now = written_at + std::chrono::seconds(3);
  EXPECT_EQ(status_snapshot(home.context(), "3-3", now),
            "подагент 3-3: работает\nходов: 1; последний инструмент: run (" +
                std::string(first_chars(command, 120)) + ")\nзапись в логе: 3 с назад");
  // The file is three seconds old, yet the age shown is 0: the age comes from the records' own
  // times, and this log has none. An empty log still counts as a log and gets all three lines.
  EXPECT_EQ(status_snapshot(home.context(), "4-4", now),
            "подагент 4-4: работает\nходов: 0; последний инструмент: —\nзапись в логе: 0 с назад");
  // The bad byte makes the log unreadable, hence two lines, but the file's fresh time still marks
  // the session as running.
  EXPECT_EQ(status_snapshot(home.context(), "5-5", now), "подагент 5-5: работает\nлога нет");
  // With no log file at all, nothing shows that the session is alive.
  EXPECT_EQ(status_snapshot(home.context(), "6-6", now), "подагент 6-6: убит\nлога нет");
}

}  // namespace
}  // namespace brelk::agent
