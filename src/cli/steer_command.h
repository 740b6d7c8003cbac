// `brelk steer --session ID <text…>`: a steer message from the human into
// the session's mailbox, for its running turn loop to pick up.
#ifndef BRELK_CLI_STEER_COMMAND_H_
#define BRELK_CLI_STEER_COMMAND_H_

#include <istream>
#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// The words as given, else `in` read to its end and trimmed.
Status cmd_steer(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_STEER_COMMAND_H_
