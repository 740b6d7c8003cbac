/*
 * Keeps what one session shares between its requests and streams: the state behind an async lock,
 * the channel with its directly written followers, and the recent deltas a stream can resume from.
 * State is reached through a `Held`, from `hold` or `try_hold`. A published event goes to the
 * channel first and then to the followers under the index it got there. `fold_running_answer`
 * builds the answer in progress from the same events, one at a time.
 */
#include "surface/live_session.h"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "api/event_types.h"
#include "base/unicode.h"

namespace brelk {

namespace {

namespace json = boost::json;

// A view into the event: a huge delta's text is folded without a copy of its own.
std::string_view field_text(const Event& event, std::string_view name) {
  // Fields that are null, a missing name and a value that is not a string all give an empty view.
  // The view is good only while the event lives unchanged.
  const json::object* fields = event.fields.if_object();
  const json::value* value = fields ? fields->if_contains(name) : nullptr;
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

}  // namespace

// Without a counter the largest number held is used, whatever the events' order, and 0 when there
// are none.
std::uint64_t LiveSession::State::last_seq() const {
  if (counter) return *counter;
  std::uint64_t largest = 0;
  for (const Event& e : events) largest = std::max(largest, e.seq);
  return largest;
}

// A blank parent counts as none, and the transcript's answer then decides; not knowing it yet
// means no.
bool LiveSession::State::is_sub_agent() const {
  if (record && record->parent && !trim(*record->parent).empty()) return true;
  return transcript_names_parent.value_or(false);
}

// Points into `run`, so it must not be kept past a change of it.
const RunHandle* LiveSession::State::run_of(const std::string& run_id) const {
  return run && run->run_id == run_id ? &*run : nullptr;
}

LiveSession::LiveSession(std::string id) : id_(std::move(id)) {}

LiveSession::LiveSession(std::string id, State initial)
    : id_(std::move(id)), state_(std::move(initial)) {}

// Calls must not overlap: a sink drops an index below the one it expects, so offers out of order
// would lose messages.
RecentDeltas::Sent LiveSession::publish(SentEvent event) {
  auto sent = channel_.send(std::move(event));
  followers_.offer(sent.index, sent.message);
  return std::move(sent.message);
}

void RecentDeltas::note(const Sent& event) {
  if (event->type == event_type::kRunStarted || event->type == event_type::kRunFinished) {
    clear();
    return;
  }
  if (event->type != event_type::kAssistantDelta) return;
  // The chunk and the event's few texts beside it.
  const auto cost = [](const Sent& e) { return e->chunk.size() + 256; };
  deltas_.push_back(event);
  bytes_ += cost(event);
  // The newest delta is not spared: one that is over the bound by itself empties the queue.
  while (bytes_ > kBoundBytes && !deltas_.empty()) {
    bytes_ -= cost(deltas_.front());
    deltas_.pop_front();
  }
}

// The binary search needs deltas noted in rising order. With 3, 5 and 8 held, `after(5)` points at
// 8 and `after(8)` is the end.
std::deque<RecentDeltas::Sent>::const_iterator RecentDeltas::after(std::uint64_t seq) const {
  return std::upper_bound(deltas_.begin(), deltas_.end(), seq,
                          [](std::uint64_t s, const Sent& e) { return s < e->seq; });
}

void RecentDeltas::clear() {
  // Swapped, not cleared, so the queue's memory is given back.
  std::deque<Sent>().swap(deltas_);
  bytes_ = 0;
}

boost::asio::awaitable<LiveSession::Held> LiveSession::hold() {
  auto guard = co_await lock_.lock();
  co_return Held(std::move(guard), &state_);
}

std::optional<LiveSession::Held> LiveSession::try_hold() {
  std::optional<AsyncMutex::Guard> guard = lock_.try_lock();
  if (!guard) return std::nullopt;
  return Held(std::move(*guard), &state_);
}

void fold_running_answer(std::optional<RunningAnswer>& answer, const Event& event) {
  if (event.type == event_type::kRunStarted) {
    answer.emplace();
    answer->run_id = event.run_id.value_or("");
    return;
  }
  // An event with no run id is skipped even when the run itself started without one.
  if (!answer || !event.run_id || *event.run_id != answer->run_id) return;
  if (event.type == event_type::kAssistantDelta) {
    (field_text(event, "kind") == "reasoning" ? answer->reasoning : answer->text) += field_text(event,
                                                                                                "text");
  } else if (event.type == event_type::kUsage) {
    // Given back, not only emptied: a huge reply's text would stay held.
    std::string().swap(answer->text);
    std::string().swap(answer->reasoning);
  } else if (event.type == event_type::kToolStarted) {
    answer->tools.push_back({std::string(field_text(event, "call_id")),
                             std::string(field_text(event, "name")),
                             std::string(field_text(event, "args"))});
  } else if (event.type == event_type::kRunFinished) {
    // Later events change nothing until another run starts.
    answer.reset();
  }
}

}  // namespace brelk
