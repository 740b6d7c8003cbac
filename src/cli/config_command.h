// `brelk config [ключ=значение …]`: shows the everyday settings of
// config.toml, or edits them.
#ifndef BRELK_CLI_CONFIG_COMMAND_H_
#define BRELK_CLI_CONFIG_COMMAND_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

Status config_command(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_CONFIG_COMMAND_H_
