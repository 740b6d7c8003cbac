// The start of the core: decides what this process is (a helper mode, the
// help screen, a production command or a legacy command) and prepares its
// environment before any command body runs.
#ifndef BRELK_CLI_PRODUCTION_H_
#define BRELK_CLI_PRODUCTION_H_

#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/options.h"
#include "cli/process_args.h"

namespace brelk {

extern const std::string_view kHelpText;

// A command body, run on the asynchronous runtime.
using CommandBody = std::function<boost::asio::awaitable<Status>()>;

// Runs on the main thread before the runtime starts its threads, since it may
// export BRELK_CONFIG into the process environment; every child started later
// inherits that. Returns the body to run, or the error that ends the process.
Result<CommandBody> production_main(const ProcessArgs& process);

// The strict option sets of the production commands.
const OptionSet& serve_option_set();
const OptionSet& tui_option_set();
const OptionSet& tui_local_option_set();

// Parses a production command's arguments and drops the positional ones.
Result<OptionMap> parse_main_options(const std::vector<std::string>& args, const OptionSet& set);

// Stands for a platform facility this build does not have.
Error shim_unsupported();

}  // namespace brelk

#endif  // BRELK_CLI_PRODUCTION_H_
