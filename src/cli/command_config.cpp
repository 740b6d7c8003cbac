/*
 * Hands load_config the value of the `config` option, or an empty optional when it wasn't given.
 */
#include "cli/command_config.h"

#include <optional>

#include "config/cfg.h"

namespace brelk {

Result<Config> load_command_config(const OptionMap& options) {
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  return load_config(path);
}

}  // namespace brelk
