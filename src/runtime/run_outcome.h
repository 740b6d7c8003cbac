// How a run ended, and what one iteration of the turn loop decided.
#ifndef BRELK_RUNTIME_RUN_OUTCOME_H_
#define BRELK_RUNTIME_RUN_OUTCOME_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "log/rec.h"

namespace brelk {

enum class RunEnd {
  kOk,         // a final answer
  kLimit,      // the turn limit's summary request was answered
  kCancelled,  // the cancellation signal stopped the run
  kError,      // anything else failed
};

// What the model had streamed of the reply a stop or a failure cut off. No
// `assistant` record holds it; the run's `done` record keeps it.
struct CutReply {
  std::string text;
  std::string reasoning;
  bool empty() const { return text.empty() && reasoning.empty(); }
  bool operator==(const CutReply&) const = default;
};

class RunOutcome {
 public:
  static RunOutcome ok() { return RunOutcome(RunEnd::kOk, std::nullopt); }
  static RunOutcome limit() { return RunOutcome(RunEnd::kLimit, std::nullopt); }
  // kCancelled for a cancelled error, kError for any other.
  static RunOutcome failed(Error error) {
    const RunEnd end = error.is_cancelled() ? RunEnd::kCancelled : RunEnd::kError;
    return RunOutcome(end, std::move(error));
  }

  RunEnd end() const { return end_; }
  // True for kOk and kLimit.
  bool finished() const { return !error_; }
  explicit operator bool() const { return finished(); }
  // Set for kCancelled and kError.
  const Error& error() const { return *error_; }

  // The text of the newest reply the run appended with text and no tool
  // calls (note_answer), whatever the end; none when it gave none.
  const std::optional<std::string>& answer() const { return answer_; }
  // The answer handed over, so that no copy of a huge one stays here.
  std::optional<std::string> take_answer() { return std::exchange(answer_, std::nullopt); }
  RunOutcome with_answer(std::optional<std::string> answer) && {
    answer_ = std::move(answer);
    return std::move(*this);
  }

  // The reply in flight of a run that was stopped or failed; empty for a
  // finished run.
  const CutReply& cut_reply() const { return cut_reply_; }
  RunOutcome with_cut_reply(CutReply cut) && {
    if (error_) cut_reply_ = std::move(cut);
    return std::move(*this);
  }

 private:
  RunOutcome(RunEnd end, std::optional<Error> error) : end_(end), error_(std::move(error)) {}

  RunEnd end_;
  std::optional<Error> error_;
  std::optional<std::string> answer_;
  CutReply cut_reply_;
};

// Keeps `appended` as the run's answer when it is an `assistant` record
// with text and no tool calls.
inline void note_answer(std::optional<std::string>& answer, const Rec& appended) {
  const auto* a = appended.get_if<Rec::Assistant>();
  if (a && a->text && a->tool_calls.empty()) answer = *a->text;
}
// The same for a record the caller lets go of: its text is moved, not copied.
inline void note_answer(std::optional<std::string>& answer, Rec&& appended) {
  auto* a = appended.get_if<Rec::Assistant>();
  if (a && a->text && a->tool_calls.empty()) answer = std::move(*a->text);
}

// The `status` of the `done` record: "ok", "limit", or "error" (a stopped
// run included).
std::string_view done_status(RunEnd end);

// What one iteration of the turn loop decided, when it did not fail.
enum class LoopStep {
  kNext,      // another iteration follows
  kFinished,  // the run ends with a final answer
  kLimit,     // the run ended through the turn limit's summary
};

}  // namespace brelk

#endif  // BRELK_RUNTIME_RUN_OUTCOME_H_
