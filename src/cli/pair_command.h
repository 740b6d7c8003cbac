// `brelk pair` and `brelk clients [revoke <id>]`: pairing invitations and
// paired devices of a running core, through its API with the core's token.
#ifndef BRELK_CLI_PAIR_COMMAND_H_
#define BRELK_CLI_PAIR_COMMAND_H_

#include <ostream>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kPairUsage;
extern const std::string_view kClientsUsage;

// Opens an invitation and prints its code, how long it is valid and where
// the device reaches the core.
boost::asio::awaitable<Status> cmd_pair(const CommandArgs& args);

// Lists the paired devices, or with "revoke <id>" revokes one.
boost::asio::awaitable<Status> cmd_clients(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_PAIR_COMMAND_H_
