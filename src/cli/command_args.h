// What every command's handler takes: the parsed arguments and the
// process's streams.
#ifndef BRELK_CLI_COMMAND_ARGS_H_
#define BRELK_CLI_COMMAND_ARGS_H_

#include <istream>
#include <ostream>

#include "cli/options.h"

namespace brelk {

struct CommandArgs {
  CliOptions cli;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

}  // namespace brelk

#endif  // BRELK_CLI_COMMAND_ARGS_H_
