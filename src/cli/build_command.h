// `brelk build [<tool>…]`: builds the tools in release mode with the
// repository's build tool and installs each fresh executable into its tool's
// directory.
#ifndef BRELK_CLI_BUILD_COMMAND_H_
#define BRELK_CLI_BUILD_COMMAND_H_

#include <ostream>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

// Progress and the result go to `out`, notices about skipped tools to `err`;
// the build tool writes to the process's own streams.
Status cmd_build(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_BUILD_COMMAND_H_
