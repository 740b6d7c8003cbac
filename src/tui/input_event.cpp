/*
 * A mutex-guarded queue passes input events from sending threads to a receiver, which can still
 * drain what was queued before the close.
 */
#include "tui/input_event.h"

namespace brelk {

bool InputChannel::send(InputEvent event) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  events_.push_back(std::move(event));
  // Runs with mutex_ held, so the waker must not call back into this channel: the mutex is not
  // recursive.
  if (wake_) wake_();
  return true;
}

void InputChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (wake_) wake_();
}

void InputChannel::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::optional<InputEvent> InputChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  InputEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool InputChannel::finished() const {
  std::lock_guard lock(mutex_);
  return closed_ && events_.empty();
}

bool InputChannel::ready() const {
  std::lock_guard lock(mutex_);
  return closed_ || !events_.empty();
}

}  // namespace brelk
