/*
 * Prints the model in use, or stores a new slug in the config and prints it with the path written.
 * Help is answered before the config is loaded; both other paths need a config that loads.
 */
#include "cli/model_command.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "config/cfg.h"
#include "config/edits.h"

namespace brelk {

const std::string_view kModelUsage =
    "brelk model [slug] — без аргумента показать текущую модель, со slug — сменить в конфиге\n";

Status cmd_model(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  const std::vector<std::string>& positional = args.cli.positional;
  if (options.contains("help") || options.contains("h")) {
    std::cout << kModelUsage << std::flush;
    return {};
  }
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) return config.take_error();

  if (positional.empty()) {
    // The profile in force is applied by the loader: this is what runs use.
    std::cout << config->model << "\n" << std::flush;
    return {};
  }
  // The path goes along with the config, so the edit lands in the file that --config names. Words
  // after the first are ignored.
  auto written = set_model_slug(*config, positional.front(), path);
  if (!written) return written.take_error();
  std::cout << fmt::format("{}\n({})\n", positional.front(), written->string()) << std::flush;
  return {};
}

}  // namespace brelk
