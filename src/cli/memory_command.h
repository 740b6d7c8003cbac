// `brelk memory [on|off] [recall always|session|off] [retain on|off]`: shows
// the memory hand-off settings, or changes them one rewrite per edit.
#ifndef BRELK_CLI_MEMORY_COMMAND_H_
#define BRELK_CLI_MEMORY_COMMAND_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

extern const std::string_view kMemoryUsage;

Status cmd_memory(const CommandArgs& args);

}  // namespace brelk

#endif  // BRELK_CLI_MEMORY_COMMAND_H_
