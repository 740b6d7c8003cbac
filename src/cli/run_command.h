// `run` (a task of the model from the terminal, or with --detach a
// sub-agent started as a detached copy of the program) and `run-child`, the
// body of such a detached run, which reports to its parent's mailbox when
// it ends.
#ifndef BRELK_CLI_RUN_COMMAND_H_
#define BRELK_CLI_RUN_COMMAND_H_

#include <ostream>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// Prints the run's account on standard output and its notes on `err`;
// with --detach only the child's session id goes to `out`.
boost::asio::awaitable<Status> cmd_run(const CommandArgs& args);

// The task comes from BRELK_PROMPT, the parent from --parent or BRELK_PARENT.
boost::asio::awaitable<Status> cmd_run_child(const CommandArgs& args);

// The report a finished sub-agent posts to its parent.
std::string child_report_text(std::string_view session, std::string_view status,
                              std::string_view final_text);

}  // namespace brelk

#endif  // BRELK_CLI_RUN_COMMAND_H_
