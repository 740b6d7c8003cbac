/*
 * Carries steer messages and client-side tool replies between a run and its caller, with one mutex
 * guarding each object. The inbox is emptied whole by drain, and put_back returns what was not
 * used. A reply slot holds its reply until take removes it; send and close wake the waiter through
 * settled_.
 */
#include "runtime/run_inputs.h"

#include <iterator>
#include <utility>

namespace brelk {

void SteerInbox::push(SteerInput input) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(input));
}

std::vector<SteerInput> SteerInbox::drain() {
  std::lock_guard lock(mutex_);
  std::vector<SteerInput> out(std::make_move_iterator(items_.begin()),
                              std::make_move_iterator(items_.end()));
  // Moved-from items still occupy the deque; without this the next drain would return them again.
  items_.clear();
  return out;
}

void SteerInbox::put_back(std::vector<SteerInput> inputs) {
  std::lock_guard lock(mutex_);
  // With c waiting, putting back a and b leaves a, b, c.
  items_.insert(items_.begin(), std::make_move_iterator(inputs.begin()),
                std::make_move_iterator(inputs.end()));
}

bool SurfaceToolReplySlot::send(SurfaceToolReply reply) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_ || closed_ || reply_) return false;
    reply_ = std::move(reply);
  }
  // Outside the lock: the waiter it wakes takes the reply.
  settled_.raise();
  return true;
}

void SurfaceToolReplySlot::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  settled_.raise();
}

std::optional<SurfaceToolReply> SurfaceToolReplySlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(reply_, std::nullopt);
}

bool SurfaceToolReplySlot::closed() const {
  std::lock_guard lock(mutex_);
  // An untaken reply hides the close: after send and close this is false, and it turns true once
  // take has emptied the slot.
  return closed_ && !reply_;
}

void SurfaceToolReplySlot::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

bool SurfaceToolReplySlot::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

}  // namespace brelk
