#include "platform/stop_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>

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

}  // namespace brelk
