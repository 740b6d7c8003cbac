// `brelk show`: a short statistics block for one session.
#ifndef BRELK_CLI_SHOW_COMMAND_H_
#define BRELK_CLI_SHOW_COMMAND_H_

#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"
#include "log/rec.h"

namespace brelk {

// Opens the transcript as its writer (holding its lock while it reads, and
// creating it when missing) and prints the block.
Status cmd_show(const CommandArgs& args);

// The printed block, each line ended by a line feed.
std::string show_report(std::string_view id, const std::filesystem::path& path,
                        std::span<const Rec> records);

}  // namespace brelk

#endif  // BRELK_CLI_SHOW_COMMAND_H_
