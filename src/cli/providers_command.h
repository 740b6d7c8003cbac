// `brelk providers [list|activate <имя>|key <имя> <ключ>]`: lists provider
// profiles, activates one, or stores a profile's key in the key file.
#ifndef BRELK_CLI_PROVIDERS_COMMAND_H_
#define BRELK_CLI_PROVIDERS_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kProvidersUsage;

Status providers_command(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_PROVIDERS_COMMAND_H_
