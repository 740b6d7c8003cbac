// The legacy command set: every command other than help, serve, tui and
// tui-local. Unknown words print the usage text and succeed.
#ifndef BRELK_CLI_LEGACY_H_
#define BRELK_CLI_LEGACY_H_

#include <string_view>

#include "base/error.h"
#include "cli/process_args.h"

namespace brelk {

extern const std::string_view kUsageText;

// Reads the program name and the arguments itself and runs the command.
Status run_legacy_cli(const ProcessArgs& process);

}  // namespace brelk

#endif  // BRELK_CLI_LEGACY_H_
