// The entry of `desk`: help, dispatch of the eight commands and exit codes,
// and the commands whose client side is only a request and a printed line:
// `act`, `focus`, `status`, `stop` and `launch`.
#ifndef BRELK_DESK_DESK_COMMANDS_H_
#define BRELK_DESK_DESK_COMMANDS_H_

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "desk_cli.h"

namespace brelk::desk {

// `args` are the arguments after the program name; returns the exit code:
// 0, 2 for an unknown command word, 1 when the command failed (its error
// text then stands on `err`).
int desk_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

Status desk_act(const DeskArgs& args, std::ostream& out);
Status desk_focus(const DeskOptions& options, std::ostream& out);
Status desk_status(const DeskOptions& options, std::ostream& out);
Status desk_stop(const DeskOptions& options, std::ostream& out);
Status desk_launch(const DeskOptions& options, std::ostream& out);

}  // namespace brelk::desk

#endif  // BRELK_DESK_DESK_COMMANDS_H_
