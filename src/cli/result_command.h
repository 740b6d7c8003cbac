// `brelk result [ID]`: the session's final assistant text.
#ifndef BRELK_CLI_RESULT_COMMAND_H_
#define BRELK_CLI_RESULT_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// Without a final text it says so on `err` and still succeeds.
Status cmd_result(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_RESULT_COMMAND_H_
