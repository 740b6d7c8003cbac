/*
 * Gives each failed run's error a place in the transcript and writes such an error as JSON. The
 * events are first read forward to learn which text opened each run, then the messages are read
 * backward to find where that text stands. A second pass over the events builds the errors from
 * those positions. Everything is worked out from the arguments, with no state kept between calls.
 */
#include "surface/run_errors.h"

#include <algorithm>
#include <map>
#include <string_view>

#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "base/json_write.h"

namespace brelk {

namespace {

// Gives an empty string when the fields are no object, the key is absent or the value is not a
// string, so a null "error" reads as no error text.
std::string text_field(const Event& event, std::string_view key) {
  const auto* fields = event.fields.if_object();
  const boost::json::value* value = fields ? fields->if_contains(key) : nullptr;
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Both words must match for a stop to be excused: "cancelled" with the text "boom" is still a
// failure.
bool is_failure(const std::string& status, const std::string& error) {
  if (status == "ok" || error.empty()) return false;
  return !(status == "cancelled" && error == "cancelled");
}

// A message a person typed: sub-agents' reports and questions start no run.
bool starts_runs(const TranscriptMessage& m) {
  const std::string via = m.via.value_or("");
  return m.role == "user" && via != "report" && via != "ask";
}

}  // namespace

std::vector<RunError> place_run_errors(const std::vector<Event>& events,
                                       const std::vector<TranscriptMessage>& messages) {
  // The first message each run applied, and how many applied later have
  // the same text: the run's message is that many before the last of it.
  struct Opening {
    std::string text;
    std::size_t later_same = 0;
  };
  std::map<std::string, Opening> openings;
  for (const Event& event : events) {
    if (event.type != event_type::kMessageApplied || !event.run_id) continue;
    const std::string text = text_field(event, "text");
    for (auto& [run, opening] : openings) {
      // Counted before this event's own run is inserted, so an opening never counts itself. With
      // "x" applied by a and then by b, a ends with 1 and b with 0.
      if (opening.text == text) ++opening.later_same;
    }
    // Leaves an existing entry alone, so a message applied later in the same run does not replace
    // its opening.
    openings.try_emplace(*event.run_id, Opening{text, 0});
  }

  // Where each run's opening message stands in the transcript.
  std::map<std::string, std::size_t> opened_at;
  for (const auto& [run, opening] : openings) {
    std::size_t skip = opening.later_same;
    // The test comes before the decrement, so index 0 is visited and an empty transcript ends the
    // loop at once.
    for (std::size_t i = messages.size(); i-- > 0;) {
      const TranscriptMessage& m = messages[i];
      if (!starts_runs(m) || m.content.value_or("") != opening.text) continue;
      // With "x" at 0 and 2, a run with later_same 1 passes over 2 and settles on 0. When the
      // matches run out first, the run gets no entry.
      if (skip == 0) {
        opened_at[run] = i;
        break;
      }
      --skip;
    }
  }
  std::vector<std::size_t> starts;
  for (const auto& [run, at] : opened_at) starts.push_back(at);
  // The map is ordered by run id, not by position, and upper_bound needs sorted input.
  std::sort(starts.begin(), starts.end());

  std::vector<RunError> out;
  for (const Event& event : events) {
    if (event.type != event_type::kRunFinished) continue;
    RunError e{.before = messages.size(),
               .run_id = event.run_id.value_or(""),
               .status = text_field(event, "status"),
               .error = text_field(event, "error")};
    if (!is_failure(e.status, e.error)) continue;
    if (auto at = opened_at.find(e.run_id); at != opened_at.end()) {
      // Strictly greater, so a run never finds its own start: with starts 0 and 3, the run at 0
      // gets 3, and the one at 3 keeps the default, the end.
      auto next = std::upper_bound(starts.begin(), starts.end(), at->second);
      if (next != starts.end()) e.before = *next;
    }
    out.push_back(std::move(e));
  }
  // Stable: errors placed at one message keep their event order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RunError& a, const RunError& b) { return a.before < b.before; });
  return out;
}

std::string run_error_json(const RunError& error) {
  boost::json::object o{{"content", error.error},
                        {"role", "error"},
                        {"run_id", error.run_id},
                        {"status", error.status}};
  return to_json_text(o, JsonKeyOrder::kSorted);
}

}  // namespace brelk
