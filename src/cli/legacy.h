// The legacy command set: every command other than help, serve, tui and
// tui-local. Unknown words print the usage text and succeed.
#ifndef BRELK_CLI_LEGACY_H_
#define BRELK_CLI_LEGACY_H_

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/process_args.h"

namespace brelk {

extern const std::string_view kUsageText;

// Reads the program name and the arguments itself and runs the command.
boost::asio::awaitable<Status> run_legacy_cli(ProcessArgs process);

}  // namespace brelk

#endif  // BRELK_CLI_LEGACY_H_
