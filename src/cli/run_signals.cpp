#include "cli/run_signals.h"

#include <csignal>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "platform/stop_signal.h"

namespace brelk {

namespace {

// The line that tells of a run stopped by `sig`.
std::string stopped_text(int sig, std::string_view session) {
  const std::string_view how = sig == SIGINT    ? "Ctrl+C"
                               : sig == SIGTERM ? "SIGTERM"
                               : sig == SIGHUP  ? "SIGHUP"
                                                : "сигнал";
  return fmt::format("[brelk] ход остановлен ({}), сессия {}\n", how, session);
}

}  // namespace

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

void RunSignalStop::exit_if_signalled(std::ostream& err, std::string_view session) {
  const int sig = state_->signal.load();
  if (sig == 0) return;
  std::cout << std::flush;
  // On a line of its own: the answer may have stopped in the middle of one,
  // and the terminal has echoed a bare "^C".
  err << '\n' << stopped_text(sig, session) << std::flush;
  std::cerr << std::flush;
  exit_by_signal(sig);
}

}  // namespace brelk
