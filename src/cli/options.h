// The command-line option parser shared by every command (strict sets for
// the commands that refuse unknown options, one lenient set for the rest),
// and the configuration a command's `--config` names.
#ifndef BRELK_CLI_OPTIONS_H_
#define BRELK_CLI_OPTIONS_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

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

// The lenient option set most commands are parsed with.
const OptionSet& lenient_option_set();

// The value of option `name`, if given.
std::optional<std::string> option_value(const OptionMap& options, const std::string& name);

// The file `--config` names, if given.
std::optional<std::filesystem::path> config_option(const OptionMap& options);

// The configuration of a command: the file named by `--config`, else the
// default path.
Result<Config> load_command_config(const OptionMap& options);

}  // namespace brelk

#endif  // BRELK_CLI_OPTIONS_H_
