#include "cli/run_signals.h"

#include <csignal>
#include <iostream>

#include "platform/stop_signal.h"

namespace brelk {

RunSignalStop::RunSignalStop(const boost::asio::any_io_executor& executor)
    : state_(std::make_shared<State>()), signals_(executor, SIGINT, SIGTERM, SIGHUP) {
  // The handler owns the state: it may run after this object is gone.
  signals_.async_wait([state = state_](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    state->signal.store(sig);
    state->flag.raise();
  });
}

RunSignalStop::~RunSignalStop() {
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

std::shared_ptr<const CancelFlag> RunSignalStop::flag() const {
  return std::shared_ptr<const CancelFlag>(state_, &state_->flag);
}

void RunSignalStop::exit_if_signalled() {
  const int sig = state_->signal.load();
  if (sig == 0) return;
  std::cout << std::flush;
  std::cerr << std::flush;
  exit_by_signal(sig);
}

}  // namespace brelk
