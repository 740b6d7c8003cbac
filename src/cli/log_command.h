// `brelk log`: the session's transcript as canonical JSON lines, prefix logs
// expanded. Takes no lock and never writes.
#ifndef BRELK_CLI_LOG_COMMAND_H_
#define BRELK_CLI_LOG_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

Status cmd_log(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_LOG_COMMAND_H_
