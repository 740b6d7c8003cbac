/*
 * Checks the arithmetic that decides when a session's context has grown too large and what is then
 * cut, using small hand-built records. Real usage figures calibrate the token estimates, settings
 * become limits, and decide_cleanup compares an estimate with a threshold that its caller carries
 * from call to call. The elision tests pair tool-result records with a RequestTally of the
 * projected messages, because a result is cut only where its call id appears in both.
 */
#include "runtime/context_pressure.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace brelk {
namespace {

Rec usage(std::uint64_t in, std::uint64_t est) {
  Rec::Usage u;
  u.in_tok = in;
  u.est_tok = est;
  return u;
}

Rec cleanup_user(std::string source) {
  Rec::User u;
  u.text = "x";
  u.source = std::move(source);
  return u;
}

Rec tool_result(std::string id, std::string tool = "run", std::uint64_t bytes = 10) {
  Rec::ToolResult r;
  r.call_id = std::move(id);
  r.tool = std::move(tool);
  r.argv = {"{\"command\":\"ls\"}"};
  r.bytes = bytes;
  r.exit = 0;
  return r;
}

// Each ratio is in_tok / est_tok, and weights fall by a factor of 0.7 per step back from the
// newest record: ratios 1.0 then 3.0 give (3.0 * 1 + 1.0 * 0.7) / 1.7, about 2.18, where a plain
// mean would give 2.0.
TEST(CalibrationFactor, WeightsNewestRecordsMost) {
  std::vector<Rec> doubled{usage(2000, 1000), usage(2000, 1000), usage(2000, 1000)};
  EXPECT_DOUBLE_EQ(calibration_factor(doubled), 2.0);

  std::vector<Rec> two{usage(1000, 1000), usage(3000, 1000)};
  EXPECT_DOUBLE_EQ(calibration_factor(two), (3.0 + 0.7) / 1.7);

  // Records missing either figure neither contribute nor age the others.
  std::vector<Rec> gaps{usage(1000, 1000), usage(0, 500), usage(3000, 1000), usage(700, 0)};
  EXPECT_DOUBLE_EQ(calibration_factor(gaps), (3.0 + 0.7) / 1.7);

  EXPECT_DOUBLE_EQ(calibration_factor({}), 1.0);
}

TEST(CalibratedEstimate, RoundsHalfAwayAndSaturates) {
  EXPECT_EQ(calibrated_estimate(5, 0.5), 3u);  // 2.5 -> 3
  EXPECT_EQ(calibrated_estimate(1000, 2.0), 2000u);
  EXPECT_EQ(calibrated_estimate(1000, 0.0), 0u);
  // The product does not fit in 64 bits, and converting such a double to an integer is undefined
  // in C++, so the result has to be clamped at the maximum.
  EXPECT_EQ(calibrated_estimate(~0ull, 4.0), ~0ull);
}

// The spaces in the parsed text do not count, since the array is serialized again without them: 16
// / 3 gives 5, whereas the 18 characters of the source would give 6.
TEST(ToolTokens, BytesOfTheCompactListDividedByThree) {
  // [0.5,0.25,0.125] is 16 bytes; exponent forms such as 5E-1 would make it 21.
  EXPECT_EQ(tool_tokens(boost::json::parse("[0.5, 0.25, 0.125]").as_array()), 5u);
  EXPECT_EQ(tool_tokens(boost::json::array()), 0u);
}

// The amount taken off is the smaller of context_reserve and a quarter of the window: 20000 / 4 =
// 5000 is below 8192, so 15000 remain. The cap also keeps a zero window from wrapping below zero.
TEST(PhysicalWindow, ReserveIsCappedAtAQuarter) {
  struct Case {
    std::uint64_t window, reserve, expected;
  } cases[] = {{1000000, 8192, 1000000 - 8192}, {20000, 8192, 15000}, {0, 8192, 0}, {100, 0, 100}};
  for (const auto& c : cases) {
    Config config;
    config.ctx_window = c.window;
    config.context_reserve = c.reserve;
    EXPECT_EQ(physical_window(config), c.expected) << c.window << "/" << c.reserve;
  }
}

TEST(CleanupThreshold, ParsesOnlyPlainDecimals) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"123", 123},
               {"+42", 42},
               {"+", std::nullopt},
               {"", std::nullopt},
               {"-5", std::nullopt},
               {"1 2", std::nullopt},
               {"18446744073709551615", ~0ull},
               {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_cleanup_threshold(c.text), c.value) << c.text;
}

// The three malformed requests after 700 must not reset it, and the second argument is returned
// when no record supplies a value.
TEST(CleanupThreshold, LastParseableRequestWins) {
  std::vector<Rec> records{cleanup_user("context-cleanup:500"), cleanup_user("cli"),
                           cleanup_user("context-cleanup:700"), cleanup_user("context-cleanup:+"),
                           cleanup_user("context-cleanup:-3"),  cleanup_user("context-cleanup:")};
  EXPECT_EQ(initial_cleanup_threshold(records, 100), 700u);
  EXPECT_EQ(initial_cleanup_threshold({}, 100), 100u);
}

TEST(DecideCleanup, FirstAtBudgetThenAQuarterHigherUntilBelowTarget) {
  const std::uint64_t budget = 1000, target = 700;
  std::uint64_t threshold = budget;
  // Feeds each returned threshold into the next call; passing the budget instead would request a
  // cleanup at 1249 as well.
  auto step = [&](std::uint64_t est) {
    auto d = decide_cleanup(est, budget, target, threshold);
    threshold = d.threshold;
    return d.request;
  };
  EXPECT_FALSE(step(999));
  EXPECT_TRUE(step(1000));
  EXPECT_EQ(threshold, 1250u);
  EXPECT_FALSE(step(1249));
  EXPECT_TRUE(step(1250));
  EXPECT_EQ(threshold, 1500u);
  EXPECT_FALSE(step(699));  // below the target: back at the budget
  EXPECT_EQ(threshold, budget);
  EXPECT_TRUE(step(1000));

  // A tiny budget still moves the threshold by one.
  auto d = decide_cleanup(10, 3, 1, 3);
  EXPECT_TRUE(d.request);
  // A quarter of 3 is 0 in whole numbers, so the step is raised to 1. It is added to the estimate
  // 10, not to the old threshold 3, otherwise the next call at 10 would ask again.
  EXPECT_EQ(d.threshold, 11u);
}

// The tally of a projection with one tool message per id, each with a long
// content, gathered a message at a time as a run gathers it.
RequestTally tally_of_projection(const std::vector<std::string>& ids, std::size_t content_bytes) {
  RequestTally tally;
  tally.add(boost::json::object{{"role", "system"}, {"content", "s"}});
  for (const auto& id : ids) {
    tally.add(boost::json::object{{"role", "tool"},
                                  {"tool_call_id", id},
                                  {"content", std::string(content_bytes, 'x')}});
  }
  return tally;
}

TEST(AutoElision, KeepsTheNewestResults) {
  std::vector<std::string> five{"a", "b", "c", "d", "e"};
  std::vector<Rec> records;
  for (const auto& id : five) records.push_back(tool_result(id));
  auto decision = tally_of_projection(five, 30000);
  EXPECT_TRUE(plan_auto_elision(records, decision, {}, 1000000, 1.0, 100, 10, 5).empty());

  std::vector<std::string> eight{"a", "b", "c", "d", "e", "f", "g", "h"};
  records.clear();
  for (const auto& id : eight) records.push_back(tool_result(id, "run", 30000));
  decision = tally_of_projection(eight, 30000);
  auto elided = plan_auto_elision(records, decision, {}, 1000000, 1.0, 100, 10, 5);
  // Eight minus the five kept leaves the three oldest; the target of 10 is out of reach, so all
  // three go.
  ASSERT_EQ(elided.size(), 3u);
  EXPECT_TRUE(elided.contains("a") && elided.contains("b") && elided.contains("c"));
  EXPECT_EQ(elided["a"],
            "[результат вырезан уборкой контекста: run, 30000 Б, exit 0 — {\"command\":\"ls\"}]");

  // Each result frees about 10000 tokens: from 25000 the target of 12000 is
  // reached after two.
  elided = plan_auto_elision(records, decision, {}, 25000, 1.0, 100, 12000, 5);
  // About 15000 remain after "a" and 5000 after "b", so "c" stays although it is old enough to be
  // cut.
  EXPECT_EQ(elided.size(), 2u);

  // Below the budget nothing happens.
  EXPECT_TRUE(plan_auto_elision(records, decision, {}, 99, 1.0, 100, 10, 5).empty());
}

TEST(AutoElision, SkipsClearedAndUnprojectedResults) {
  std::vector<Rec> records;
  for (const char* id : {"a", "b", "c", "d"}) records.push_back(tool_result(id));
  // "b" is already cleared; "a" has no tool message in the projection.
  auto decision = tally_of_projection({"c", "d"}, 30000);
  auto elided = plan_auto_elision(records, decision, {{"b", "gone"}}, 1000000, 1.0, 100, 10, 1);
  // Candidates a, c, d; n = 2: "a" uses up one without a message, then "c".
  ASSERT_EQ(elided.size(), 1u);
  EXPECT_TRUE(elided.contains("c"));
}

TEST(ContextPressureTexts, Exact) {
  EXPECT_EQ(kPhysicalWindowError.size(), 207u);
  EXPECT_EQ(kLimitSummaryRequest.size(), 344u);
  EXPECT_EQ(elided_result_text(nullptr), "[результат вырезан уборкой контекста]");
  EXPECT_TRUE(cleanup_request_text(5, 6, "/m/LIVE_CONTEXT.json", 7)
                  .starts_with("[Уборка рабочего контекста] Сейчас ~5 токенов, экономический бюджет 6. "
                               "Перед продолжением задачи отредактируй /m/LIVE_CONTEXT.json и вызови "
                               "ctx commit. Ориентир после уборки — 7 токенов."));
}

}  // namespace
}  // namespace brelk
