// `brelk tickets`: lists, searches, shows and counts the tickets of
// `tickets_dir`. Results go to `out`; the command's own failures are errors.
#ifndef BRELK_CLI_TICKETS_COMMAND_H_
#define BRELK_CLI_TICKETS_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

Status cmd_tickets(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_TICKETS_COMMAND_H_
