/*
 * Splits command-line arguments into named options and positional words, in a single pass driven
 * by an OptionSet. The set decides which options take a value and whether unknown or repeated ones
 * are errors. The helpers at the end look options up by their dashless names and load the config
 * that --config selects.
 */
#include "cli/options.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/cfg.h"
#include "config/private_data.h"

namespace brelk {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// "--session" -> "session"; every leading pair of dashes goes.
std::string option_key(const std::string& arg) {
  // "---y" becomes "-y", and a bare "--" becomes the empty name.
  std::size_t i = 0;
  while (i + 1 < arg.size() && arg[i] == '-' && arg[i + 1] == '-') i += 2;
  return arg.substr(i);
}

}  // namespace

Result<CliOptions> parse_cli_options(const std::vector<std::string>& args, const OptionSet& set) {
  CliOptions out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() <= 1 || !arg.starts_with("--")) {
      out.positional.push_back(arg);
      continue;
    }
    std::string value;
    // Value options are checked first and take the next argument even if it begins with dashes:
    // "--session --new" stores "--new".
    if (contains(set.value_options, arg)) {
      if (i + 1 >= args.size()) return Error(fmt::format("missing value for {}", arg));
      value = args[++i];
    } else {
      if (set.strict && !contains(set.flags, arg)) {
        return Error(fmt::format("unknown option {}", arg));
      }
      value = "1";
    }
    // A repeated option overwrites the earlier value; only a strict set then turns the repeat into
    // an error.
    auto [it, inserted] = out.options.insert_or_assign(option_key(arg), std::move(value));
    if (!inserted && set.strict) return Error(fmt::format("duplicate option {}", arg));
  }
  return out;
}

const OptionSet& lenient_option_set() {
  // The flag list can stay empty, because it is consulted only for strict sets.
  static const OptionSet set{
      {"--session", "--config", "--parent", "--older-than", "--endpoint", "--token-file"},
      {},
      false};
  return set;
}

std::optional<std::string> option_value(const OptionMap& options, const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> config_option(const OptionMap& options) {
  if (auto value = option_value(options, "config")) return std::filesystem::path(*value);
  return std::nullopt;
}

Result<Config> load_command_config(const OptionMap& options) {
  auto config = load_config(config_option(options));
  // Runs only for a config that loaded; a load error is returned unchanged.
  if (config) keep_data_private(*config);
  return config;
}

}  // namespace brelk
