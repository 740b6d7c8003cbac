// `brelk selftest`: the tools' sh-script contract check, which has no form
// on this platform; it says what to run instead.
#ifndef BRELK_CLI_SELFTEST_COMMAND_H_
#define BRELK_CLI_SELFTEST_COMMAND_H_

#include "base/error.h"
#include "cli/command_args.h"

namespace brelk {

// Always fails with its message; reads nothing.
Status cmd_selftest(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_SELFTEST_COMMAND_H_
