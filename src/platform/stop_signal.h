// SIGINT and SIGTERM, the two signals that ask the server to stop, noted
// from the moment start-up announces itself until the event loop installs
// its own handling; a stop asked in between is not lost.
#ifndef BRELK_PLATFORM_STOP_SIGNAL_H_
#define BRELK_PLATFORM_STOP_SIGNAL_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace brelk {

// Installs a handler for both that only sets a flag.
Status note_stop_signals();

// Whether one of them arrived since note_stop_signals.
bool stop_signal_noted();

// Ends this process the way `sig` would have without a handler of ours (so
// a shell sees 130 for SIGINT, 143 for SIGTERM), after the caller has done
// its orderly part.
[[noreturn]] void exit_by_signal(int sig);

// The bound on an orderly shutdown: when this guard is still alive `limit`
// after it was made, `last_words` runs (on a thread of the guard's own: it
// says why and cuts short what the shutdown waits on), and when the guard
// is still alive `grace` after that, the process is killed outright
// (SIGKILL), so a shutdown that hangs cannot keep it alive. Dropping the
// guard disarms it.
class ShutdownDeadline {
 public:
  explicit ShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> last_words = {},
                            std::chrono::milliseconds grace = std::chrono::seconds(10));
  ~ShutdownDeadline();
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable dropped_cv_;
  bool dropped_ = false;
  std::thread watch_;
};

}  // namespace brelk

#endif  // BRELK_PLATFORM_STOP_SIGNAL_H_
