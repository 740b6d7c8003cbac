// The command-line option parser shared by the production commands (strict
// sets) and the legacy commands (one lenient set).
#ifndef BRELK_CLI_OPTIONS_H_
#define BRELK_CLI_OPTIONS_H_

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace brelk {

struct OptionSet {
  std::vector<std::string> value_options;  // written with their dashes: "--session"
  std::vector<std::string> flags;
  bool strict = false;
};

using OptionMap = std::map<std::string, std::string>;

struct CliOptions {
  OptionMap options;                    // name without leading dashes -> value; flags "1"
  std::vector<std::string> positional;  // in order
};

// One left-to-right pass over the arguments after the command word.
Result<CliOptions> parse_cli_options(const std::vector<std::string>& args, const OptionSet& set);

// The option set every legacy command is parsed with.
const OptionSet& legacy_option_set();

}  // namespace brelk

#endif  // BRELK_CLI_OPTIONS_H_
