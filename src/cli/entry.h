// The start of the core: decides what this process is (a helper mode, the
// help screen or a command of the table) and prepares its environment before
// any command body runs.
#ifndef BRELK_CLI_ENTRY_H_
#define BRELK_CLI_ENTRY_H_

#include <string_view>

#include "base/error.h"
#include "cli/io_threads.h"
#include "cli/process_args.h"

namespace brelk {

extern const std::string_view kHelpText;

// Runs on the main thread before the I/O threads start, since it may export
// BRELK_CONFIG into the process environment; every child started later
// inherits that. Returns the body to run, or the error that ends the process
// (a strict command's bad option list among them).
Result<CommandBody> entry_main(const ProcessArgs& process);

}  // namespace brelk

#endif  // BRELK_CLI_ENTRY_H_
