// `brelk serve`: the options, the data directory override, the API token,
// the rule that keeps the server on loopback unless the user opts out, and
// the environment through which every child finds the server.
#ifndef BRELK_CLI_SERVE_COMMAND_H_
#define BRELK_CLI_SERVE_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/io_threads.h"
#include "cli/options.h"
#include "platform/net.h"

namespace brelk {

// 10/8, 172.16/12, 192.168/16, 169.254/16, 127/8, 100.64/10; fc00::/7, ::1,
// and an IPv4-mapped address by its IPv4 part.
bool is_private_address(const IpAddress& ip);

// Loopback passes quietly. Anything else needs --allow-remote, and outside
// the private ranges also --insecure-public; an accepted remote address
// returns the warning line to print.
struct ListenDecision {
  std::string warning;  // empty for loopback
};
Result<ListenDecision> check_listen_address(const SocketAddress& address, bool allow_remote,
                                            bool insecure_public);

// The options `serve` takes; any other is refused.
const OptionSet& serve_option_set();

// The whole start-up, on the main thread before the runtime starts threads,
// up to a listening server; the body it returns serves until a stop signal.
Result<CommandBody> serve_command(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_SERVE_COMMAND_H_
