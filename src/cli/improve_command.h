// `brelk improve`: the harness works on its own source repository. A new
// session gets the filled improvement instruction as its user message, the
// agent runs in this process, and afterwards the repository is rebuilt and
// the core in PATH replaced when the run and the checks allow it.
#ifndef BRELK_CLI_IMPROVE_COMMAND_H_
#define BRELK_CLI_IMPROVE_COMMAND_H_

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// The run's output goes to standard output; notices, the rebuild's output
// and its verdict to standard error. Makes the repository the process's
// current directory. The result is the run's: a failed rebuild is only
// reported.
boost::asio::awaitable<Status> improve_command(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_IMPROVE_COMMAND_H_
