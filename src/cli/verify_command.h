// `brelk verify`: the repository's checks in order (compile check, tests,
// the tools' self-test script), stopping at the first red one.
#ifndef BRELK_CLI_VERIFY_COMMAND_H_
#define BRELK_CLI_VERIFY_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// Step headers and the verdict go to `out`, the skip notice to `err`; each
// step's program writes to the process's own streams.
Status cmd_verify(const CommandArgs& args);

// The same checks for the repository that `config`'s tools directory lies in.
Status run_verify(const Config& config, std::ostream& out, std::ostream& err);

}  // namespace brelk

#endif  // BRELK_CLI_VERIFY_COMMAND_H_
