// The arithmetic a run uses to keep its context in check: token estimates
// calibrated against what the provider reported, the cleanup threshold that
// survives in the log, the physical window, and the choice of old tool
// results to collapse. Pure functions over records and messages; the turn
// loop does the appending and printing.
#ifndef BRELK_RUNTIME_CONTEXT_PRESSURE_H_
#define BRELK_RUNTIME_CONTEXT_PRESSURE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "config/config.h"
#include "log/rec.h"
#include "model/project.h"
#include "model/request_messages.h"

namespace brelk {

inline constexpr std::string_view kPhysicalWindowError =
    "рабочий контекст достиг физического предела; запрос не отправлен. Нужна уборка "
    "LIVE_CONTEXT.json или больший размер окна";
inline constexpr std::string_view kFinalSummaryWindowError =
    "final answer context exceeds physical window; compact before resuming";
inline constexpr std::string_view kLimitSummaryRequest =
    "Достигнут лимит вызова инструментов — инструменты больше не исполняются. Напиши "
    "промежуточный итог: что уже сделано и что осталось сделать. Просто ответь текстом, не "
    "вызывай инструменты.";

// Sum of estimate_tokens over the messages.
std::uint64_t raw_estimate(const boost::json::array& messages);

// Bytes of the tool list as one compact JSON array, divided by 3.
std::uint64_t tool_tokens(const boost::json::array& tools);

// Weighted mean of in_tok/est_tok over the usage records that have both,
// the newest weighing 1 and each older one 0.7 of the one after it; 1.0
// when none has both.
double calibration_factor(std::span<const Rec> records);

// raw x factor, rounded half away from zero, saturated to [0, 2^64-1].
std::uint64_t calibrated_estimate(std::uint64_t raw, double factor);

// ctx_window - min(ctx_window/4, context_reserve).
std::uint64_t physical_window(const Config& config);

// The threshold a cleanup request's source carries: "+"? digits, no
// overflow; none for anything else.
std::optional<std::uint64_t> parse_cleanup_threshold(std::string_view rest);

// The budget, or the threshold of the last parseable cleanup request.
std::uint64_t initial_cleanup_threshold(std::span<const Rec> records, std::uint64_t budget);

// What the estimate of one iteration asks for. `threshold` is the value to
// keep for the next iteration.
struct CleanupDecision {
  bool request = false;
  std::uint64_t threshold = 0;
};
CleanupDecision decide_cleanup(std::uint64_t estimate, std::uint64_t budget, std::uint64_t target,
                               std::uint64_t threshold);

// The user message asking the model to tidy its working context.
std::string cleanup_request_text(std::uint64_t estimate, std::uint64_t budget,
                                 const std::filesystem::path& mirror, std::uint64_t target);
// The one-request system message that explains the working-context mirror.
std::string cleanup_system_text(const std::filesystem::path& mirror, std::uint64_t budget,
                                std::uint64_t target);

// What the elision plan reads of a request's messages, gathered one message
// at a time: their raw estimate and, per call id, the estimate of the
// content of the first tool message answering it (0 without content).
struct RequestTally {
  std::uint64_t raw = 0;
  std::unordered_map<std::string, std::uint64_t> tool_content;
  void add(const boost::json::value& message);
  // With the estimates a request already made of the message.
  void add(const boost::json::value& message, const SentMessage& sent);

 private:
  void add_estimated(const boost::json::value& message, std::uint64_t tokens,
                     std::uint64_t content_tokens);
};

// Whether the estimate calls for the elision plan at all: below the budget
// it collapses nothing.
bool elision_due(std::uint64_t estimate, std::uint64_t budget);

// Which tool results to collapse so the estimate falls towards the target.
// `decision` is the tally of the projection the estimate was made on
// (cleared results already replaced); `estimate` its calibrated estimate.
// Returns call id -> replacement text; empty when nothing is to be collapsed.
std::map<std::string, std::string> plan_auto_elision(std::span<const Rec> records,
                                                     const RequestTally& decision,
                                                     const std::map<std::string, std::string>& cleared,
                                                     std::uint64_t estimate, double factor,
                                                     std::uint64_t budget, std::uint64_t target,
                                                     std::uint64_t keep_results);

// "[результат вырезан уборкой контекста: {tool}, {bytes} Б, exit {exit} — {preview}]".
std::string elided_result_text(const Rec::ToolResult* result);

}  // namespace brelk

#endif  // BRELK_RUNTIME_CONTEXT_PRESSURE_H_
