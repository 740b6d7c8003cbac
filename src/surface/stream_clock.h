// The clock the event streams keep their keep-alive time by. The server
// uses the steady clock; tests pass a clock they move by hand.
#ifndef BRELK_SURFACE_STREAM_CLOCK_H_
#define BRELK_SURFACE_STREAM_CLOCK_H_

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace brelk {

class StreamClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~StreamClock() = default;
  virtual time_point now() const = 0;
  // Completes once now() has reached `deadline`. Cancellable: a cancelled
  // sleep throws operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
};

std::shared_ptr<StreamClock> steady_stream_clock();

}  // namespace brelk

#endif  // BRELK_SURFACE_STREAM_CLOCK_H_
