// The configuration of a legacy command: the file named by `--config`,
// else the default path.
#ifndef BRELK_CLI_COMMAND_CONFIG_H_
#define BRELK_CLI_COMMAND_CONFIG_H_

#include "base/error.h"
#include "cli/options.h"
#include "config/config.h"

namespace brelk {

Result<Config> load_command_config(const OptionMap& options);

}  // namespace brelk

#endif  // BRELK_CLI_COMMAND_CONFIG_H_
