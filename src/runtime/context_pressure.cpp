/*
 * Estimates how full the context is and decides when to ask for a cleanup or collapse old tool
 * results. Raw estimates, summed directly or through RequestTally, are scaled by the factor that
 * calibration_factor derives from logged usage. The calibrated figure goes to decide_cleanup,
 * whose returned threshold the caller passes back next time, and to plan_auto_elision, which also
 * needs the tally of the same messages. Token sums saturate instead of wrapping, so an oversized
 * context cannot look small.
 */
#include "runtime/context_pressure.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json/string.hpp>

#include "base/json_write.h"
#include "base/text.h"
#include "model/token_estimate.h"

namespace brelk {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Compares against kMax - b, which cannot wrap, instead of testing a sum that already might have.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A double made an unsigned count: truncated, 0 when not positive, the
// largest value beyond 64 bits.
std::uint64_t to_count(double value) {
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(value > 0)) return 0;
  // The literal is 2^64, exact as a double. It must be tested before the cast, because converting
  // an out-of-range double to an integer is undefined.
  if (value >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t raw_estimate(const boost::json::array& messages) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum = saturating_add(sum, estimate_tokens(m));
  return sum;
}

void RequestTally::add(const boost::json::value& message) {
  const auto* obj = message.if_object();
  const auto* content = obj ? obj->if_contains("content") : nullptr;
  // Estimates the content separately from the whole message, because elision replaces the content
  // and keeps the rest.
  add_estimated(message, estimate_tokens(message), content ? estimate_tokens(*content) : 0);
}

void RequestTally::add(const boost::json::value& message, const SentMessage& sent) {
  add_estimated(message, sent.tokens, sent.content_tokens);
}

void RequestTally::add_estimated(const boost::json::value& message, std::uint64_t tokens,
                                 std::uint64_t content_tokens) {
  // Each message counts towards raw, even one that is not an object; the checks below just decide
  // whether it is also a tool answer.
  raw = saturating_add(raw, tokens);
  const auto* obj = message.if_object();
  if (!obj) return;
  const auto* role = obj->if_contains("role");
  const auto* call = obj->if_contains("tool_call_id");
  if (!role || !role->is_string() || role->get_string() != "tool" || !call || !call->is_string()) return;
  // try_emplace keeps the first entry, so a repeated call id does not replace the earlier
  // estimate.
  tool_content.try_emplace(std::string(call->get_string()), content_tokens);
}

std::uint64_t tool_tokens(const boost::json::array& tools) { return to_json_text(tools).size() / 3; }

// Example, newest first: ratios 1.2 and 0.8 give (1.2 + 0.7 x 0.8) / 1.7, about 1.04.
double calibration_factor(std::span<const Rec> records) {
  double weighted = 0;
  double weights = 0;
  double w = 1.0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto* usage = it->get_if<Rec::Usage>();
    // Skips before w decays, so an unusable record does not weaken older ones. The est_tok test
    // also prevents a division by zero.
    if (!usage || usage->est_tok == 0 || usage->in_tok == 0) continue;
    weighted += w * (static_cast<double>(usage->in_tok) / static_cast<double>(usage->est_tok));
    weights += w;
    w *= 0.7;
  }
  return weights > 0 ? weighted / weights : 1.0;
}

std::uint64_t calibrated_estimate(std::uint64_t raw, double factor) {
  return to_count(std::round(static_cast<double>(raw) * factor));
}

std::uint64_t physical_window(const Config& config) {
  // The reserve is capped at a quarter of the window, so the subtraction cannot underflow. A
  // window of 1000 with a reserve of 300 gives 750.
  const std::uint64_t reserve = std::min(config.ctx_window / 4, config.context_reserve);
  return config.ctx_window - reserve;
}

std::optional<std::uint64_t> parse_cleanup_threshold(std::string_view rest) {
  // Drops one plus sign at most: "+50" gives 50, while "+" and "++50" give nothing.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + digit always fits in 64 bits.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t initial_cleanup_threshold(std::span<const Rec> records, std::uint64_t budget) {
  std::uint64_t threshold = budget;
  for (const Rec& rec : records) {
    const auto* user = rec.get_if<Rec::User>();
    if (!user || !user->source.starts_with(kCleanupSourcePrefix)) continue;
    // A source whose remainder does not parse leaves the threshold found so far in place.
    if (auto value = parse_cleanup_threshold(
            std::string_view(user->source).substr(kCleanupSourcePrefix.size()))) {
      threshold = *value;
    }
  }
  return threshold;
}

CleanupDecision decide_cleanup(std::uint64_t estimate, std::uint64_t budget, std::uint64_t target,
                               std::uint64_t threshold) {
  // With budget 100, target 60 and threshold 100, an estimate of 110 makes a request and raises
  // the threshold to 135. A following 120 stays quiet, and a drop to 50 resets the threshold to
  // 100.
  if (estimate < target) return {false, budget};
  if (estimate < threshold) return {false, threshold};
  // The + 1 matters when the budget is under 4 and budget / 4 is 0: the threshold still rises
  // above the estimate, so the same estimate does not ask again.
  return {true, std::max(saturating_add(estimate, 1), saturating_add(estimate, budget / 4))};
}

std::string cleanup_request_text(std::uint64_t estimate, std::uint64_t budget,
                                 const std::filesystem::path& mirror, std::uint64_t target) {
  // The arguments fill the placeholders by position, so rewording that moves a placeholder must
  // move its argument too.
  return fmt::format(
      "[Уборка рабочего контекста] Сейчас ~{} токенов, экономический бюджет {}. Перед продолжением "
      "задачи отредактируй {} и вызови ctx commit. Ориентир после уборки — {} токенов. Удали "
      "переваренные выводы и законченные ветки, сохрани полезные точные фрагменты и обнови записку "
      "для продолжения: цель, ограничения, решения, точные данные, открытые проверки, следующие "
      "действия. Не пересказывай историю ради пересказа. Стратегию и объём правок выбираешь ты.",
      estimate, budget, mirror.string(), target);
}

std::string cleanup_system_text(const std::filesystem::path& mirror, std::uint64_t budget,
                                std::uint64_t target) {
  return fmt::format(
      "Ты управляешь своим рабочим контекстом. Зеркало следующего ввода: {} (также "
      "BRELK_CONTEXT_PATH в окружении инструментов). Читай его окнами и редактируй обычными "
      "read/edit/write/run, затем ctx commit. JSON blocks содержат messages; вызовы и ответы "
      "инструмента связаны одним блоком: нельзя оставлять сироты. Можно сокращать аргументы "
      "(валидный JSON), ответы, удалять целые пары/блоки, добавлять текстовые user notes с id new-*. "
      "Системные сообщения вне зеркала. Правка действует после результатов шага; исходный журнал не "
      "меняется. Держи рабочую записку и proactively удаляй ненужное. Бюджет {} токенов, цель уборки "
      "{}. Успешные прямые read/edit/write зеркала и ctx commit не остаются в рабочей истории; "
      "shell-команды остаются. Не дублируй всё зеркало в ответе.",
      mirror.string(), budget, target);
}

std::string elided_result_text(const Rec::ToolResult* result) {
  // Null stands for a call id with no logged result, which leaves no tool, size or exit code to
  // quote.
  if (!result) return "[результат вырезан уборкой контекста]";
  return fmt::format("[результат вырезан уборкой контекста: {}, {} Б, exit {} — {}]", result->tool,
                     result->bytes, result->exit, one_line_preview(result->argv));
}

bool elision_due(std::uint64_t estimate, std::uint64_t budget) { return estimate >= budget; }

std::map<std::string, std::string> plan_auto_elision(std::span<const Rec> records,
                                                     const RequestTally& decision,
                                                     const std::map<std::string, std::string>& cleared,
                                                     std::uint64_t estimate, double factor,
                                                     std::uint64_t budget, std::uint64_t target,
                                                     std::uint64_t keep_results) {
  std::map<std::string, std::string> elided;
  if (!elision_due(estimate, budget)) return elided;

  std::vector<const Rec::ToolResult*> candidates;
  for (const Rec& rec : records) {
    const auto* result = rec.get_if<Rec::ToolResult>();
    if (result && !cleared.contains(result->call_id)) candidates.push_back(result);
  }
  // The newest keep_results candidates are off limits: with 10 candidates and 4 to keep, the
  // oldest 6 may be collapsed. Having fewer than keep_results gives 0 instead of wrapping.
  std::uint64_t n = candidates.size() > keep_results ? candidates.size() - keep_results : 0;

  // The first result of each call names the collapsed one.
  std::unordered_map<std::string_view, const Rec::ToolResult*> first_results;
  // The keys are views into the records' own call ids, so the records must stay in place while the
  // map is used.
  for (const Rec& rec : records) {
    if (const auto* result = rec.get_if<Rec::ToolResult>())
      first_results.try_emplace(result->call_id, result);
  }
  auto first_result_of = [&](const std::string& id) -> const Rec::ToolResult* {
    auto found = first_results.find(id);
    return found == first_results.end() ? nullptr : found->second;
  };

  // Goes from oldest to newest and stops once the estimate reaches the target, so no more is
  // collapsed than the running estimate calls for.
  for (std::size_t i = 0; n > 0 && i < candidates.size() && estimate > target; ++i) {
    // Counted down before the lookup, so a result absent from the request still uses its slot and
    // the loop cannot reach the kept ones.
    --n;
    const std::string& id = candidates[i]->call_id;
    const auto message = decision.tool_content.find(id);
    if (message == decision.tool_content.end()) continue;
    std::string text = elided_result_text(first_result_of(id));
    const std::uint64_t before = message->second;
    const std::uint64_t after = estimate_tokens(boost::json::value(boost::json::string(text)));
    // Scaled by factor because estimate is calibrated while the tally is raw: 1000 replaced by 40
    // at 1.25 frees 1200. A replacement longer than the content gives a negative value, which
    // to_count turns into 0.
    const double freed_raw = factor * (static_cast<double>(before) - static_cast<double>(after));
    const std::uint64_t freed = to_count(freed_raw);
    estimate = estimate > freed ? estimate - freed : 0;
    elided[id] = std::move(text);
  }
  return elided;
}

}  // namespace brelk
