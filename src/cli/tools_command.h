// `brelk tools`: the tools the model gets, as a listing for people or, with
// --json, as the model-facing definitions.
#ifndef BRELK_CLI_TOOLS_COMMAND_H_
#define BRELK_CLI_TOOLS_COMMAND_H_

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cli/command_args.h"
#include "cli/options.h"
#include "config/config.h"
#include "tools/registry.h"

namespace brelk {

// Loads the configuration (option `config`) and the registry, syncs the tool
// executables directory (its failure is the command's error) and prints the
// listing, or with the flag `json` the definitions, to standard output.
boost::asio::awaitable<Status> tools_command(const CommandArgs& args);

// The listing: tools directory, bin directory, built-ins, registry tools.
std::string tools_listing(const Config& config, const std::filesystem::path& bin_dir,
                          const std::vector<ToolEntry>& registry);

// {"tools": [built-ins..., registry tools...]}, indented, with a line feed.
std::string tools_json_document(const std::vector<ToolEntry>& registry);

}  // namespace brelk

#endif  // BRELK_CLI_TOOLS_COMMAND_H_
