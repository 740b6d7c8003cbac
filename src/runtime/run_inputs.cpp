#include "runtime/run_inputs.h"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brelk {

namespace asio = boost::asio;

boost::asio::awaitable<void> until_cancelled(const std::atomic<bool>& flag) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!flag.load()) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void SteerInbox::push(SteerInput input) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(input));
}

std::vector<SteerInput> SteerInbox::drain() {
  std::lock_guard lock(mutex_);
  std::vector<SteerInput> out(std::make_move_iterator(items_.begin()),
                              std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

bool SurfaceToolReplySlot::send(SurfaceToolReply reply) {
  std::lock_guard lock(mutex_);
  if (abandoned_ || closed_ || reply_) return false;
  reply_ = std::move(reply);
  return true;
}

void SurfaceToolReplySlot::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::optional<SurfaceToolReply> SurfaceToolReplySlot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(reply_, std::nullopt);
}

bool SurfaceToolReplySlot::closed() const {
  std::lock_guard lock(mutex_);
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
