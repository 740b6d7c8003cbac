// `brelk sessions`: the ids of all sessions.
#ifndef BRELK_CLI_SESSIONS_COMMAND_H_
#define BRELK_CLI_SESSIONS_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// One line per session id of sessions_dir, sorted; a missing or unreadable
// directory lists nothing.
Status cmd_sessions(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_SESSIONS_COMMAND_H_
