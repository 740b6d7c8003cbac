// `brelk tools`: the tools the model gets, as a listing for people or, with
// --json, as the model-facing definitions.
#ifndef BRELK_CLI_TOOLS_COMMAND_H_
#define BRELK_CLI_TOOLS_COMMAND_H_

#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/registry.h"

namespace brelk {

// The listing: tools directory, bin directory, built-ins, registry tools.
std::string tools_listing(const Config& config, const std::filesystem::path& bin_dir,
                          const std::vector<ToolEntry>& registry);

// {"tools": [built-ins..., registry tools...]}, indented, with a line feed.
std::string tools_json_document(const std::vector<ToolEntry>& registry);

}  // namespace brelk

#endif  // BRELK_CLI_TOOLS_COMMAND_H_
