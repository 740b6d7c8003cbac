// `brelk agents`: the child sessions of a session with their states and a
// preview of their final texts.
#ifndef BRELK_CLI_AGENTS_COMMAND_H_
#define BRELK_CLI_AGENTS_COMMAND_H_

#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"

namespace brelk {

Status cmd_agents(const CommandArgs& args);

// White-space runs made one space, ends trimmed, the first 100 characters.
std::string final_text_preview(std::string_view text);

}  // namespace brelk

#endif  // BRELK_CLI_AGENTS_COMMAND_H_
