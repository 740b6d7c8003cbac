/*
 * Turns stop signals into a flag, ends the process by a chosen signal, and bounds a shutdown with
 * a watchdog thread. The guard and its thread share `dropped_` under `mutex_`; the destructor sets
 * it, wakes the thread and joins it.
 */
#include "platform/stop_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <pthread.h>
#include <unistd.h>

#include "platform/fs.h"

namespace brelk {

namespace {

std::atomic<bool> g_noted{false};

extern "C" void note_signal(int) { g_noted.store(true); }

}  // namespace

Status note_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) return errno_error(errno);
  }
  return {};
}

bool stop_signal_noted() { return g_noted.load(); }

void exit_by_signal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(sig, &action, nullptr);
  // While blocked, the signal would only stay pending and raise would return, leaving the plain
  // exit below to end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

// The thread uses the mutex, condition and flag at once, so `watch_` must stay the last member
// declared. Without `last_words` there is no grace: the kill comes at `limit`.
ShutdownDeadline::ShutdownDeadline(std::chrono::milliseconds limit, std::function<void()> last_words,
                                   std::chrono::milliseconds grace)
    : watch_([this, limit, grace, last_words = std::move(last_words)] {
        std::unique_lock lock(mutex_);
        if (dropped_cv_.wait_for(lock, limit, [this] { return dropped_; })) return;
        if (last_words) {
          // Unlocked so that the destructor can set `dropped_` while `last_words` runs; the next
          // wait tests the flag before sleeping, so that drop is not missed.
          lock.unlock();
          last_words();
          lock.lock();
          if (dropped_cv_.wait_for(lock, grace, [this] { return dropped_; })) return;
        }
        (void)::kill(::getpid(), SIGKILL);
      }) {}

ShutdownDeadline::~ShutdownDeadline() {
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  dropped_cv_.notify_all();
  watch_.join();
}

}  // namespace brelk
