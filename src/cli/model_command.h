// `brelk model [slug]`: shows the model in use, or sets the top-level model
// of config.toml.
#ifndef BRELK_CLI_MODEL_COMMAND_H_
#define BRELK_CLI_MODEL_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kModelUsage;

Status cmd_model(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_MODEL_COMMAND_H_
