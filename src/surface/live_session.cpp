#include "surface/live_session.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"

namespace brelk {

std::uint64_t LiveSession::State::last_seq() const {
  if (counter) return *counter;
  std::uint64_t largest = 0;
  for (const Event& e : events) largest = std::max(largest, e.seq);
  return largest;
}

bool LiveSession::State::is_sub_agent() const {
  if (record && record->parent && !trim(*record->parent).empty()) return true;
  return transcript_names_parent.value_or(false);
}

const RunHandle* LiveSession::State::run_of(const std::string& run_id) const {
  return run && run->run_id == run_id ? &*run : nullptr;
}

LiveSession::LiveSession(std::string id) : id_(std::move(id)) {}

LiveSession::LiveSession(std::string id, State initial) : id_(std::move(id)), state_(std::move(initial)) {}

boost::asio::awaitable<LiveSession::Held> LiveSession::hold() {
  auto guard = co_await lock_.lock();
  co_return Held(std::move(guard), &state_);
}

}  // namespace brelk
