// SIGINT, SIGTERM and SIGHUP during a run stop it as a stop request does:
// the cancel flag is raised, the run kills its tools' process groups and
// writes its `done` record, and the command then ends by that signal.
#ifndef BRELK_CLI_RUN_SIGNALS_H_
#define BRELK_CLI_RUN_SIGNALS_H_

#include <atomic>
#include <memory>
#include <ostream>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/cancel_flag.h"

namespace brelk {

class RunSignalStop {
 public:
  explicit RunSignalStop(const boost::asio::any_io_executor& executor);
  ~RunSignalStop();
  RunSignalStop(const RunSignalStop&) = delete;
  RunSignalStop& operator=(const RunSignalStop&) = delete;

  // The flag to hand to the run.
  std::shared_ptr<const CancelFlag> flag() const;
  // After the run: when a signal stopped it, says so on `err` (the session
  // named, to go on with) and ends the process by that signal.
  void exit_if_signalled(std::ostream& err, std::string_view session);

 private:
  struct State {
    CancelFlag flag;
    std::atomic<int> signal{0};
  };
  std::shared_ptr<State> state_;
  boost::asio::signal_set signals_;
};

}  // namespace brelk

#endif  // BRELK_CLI_RUN_SIGNALS_H_
