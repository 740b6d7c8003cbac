/*
 * Shows the [memory] settings of the config or edits them. The positional words are turned into a
 * list of key and value pairs in full before the first one is written, so a bad word late in the
 * line leaves the file as it was. An empty list means show. The config is loaded before the words
 * are checked, and help is answered ahead of both, so it works even when the config can't be read.
 */
#include "cli/memory_command.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/cfg.h"
#include "config/edits.h"

namespace brelk {

const std::string_view kMemoryUsage =
    "brelk memory [on|off] [recall always|session|off] [retain on|off]\n"
    "  без аргументов — показать состояние; аргументы правят конфиг\n";

namespace {

// (key of [memory], value as TOML text)
using MemoryEdit = std::pair<std::string, std::string>;

// The whole list is parsed before anything is written.
Result<std::vector<MemoryEdit>> parse_memory_args(const std::vector<std::string>& args) {
  std::vector<MemoryEdit> edits;
  // "recall" and "retain" also consume the word after them, so "off recall session" gives two
  // edits: enabled = false, then recall = "session".
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "on" || word == "off") {
      edits.emplace_back("enabled", word == "on" ? "true" : "false");
    } else if (word == "recall") {
      if (i + 1 == args.size()) return Error("memory recall: нужен режим");
      const std::string& mode = args[++i];
      if (mode != "always" && mode != "session" && mode != "off") {
        return Error(fmt::format("memory recall: неизвестный режим {}", mode));
      }
      // The value is TOML text, so a mode carries its own quotes while the booleans stay bare. No
      // escaping is needed, as only the three modes checked above get here.
      edits.emplace_back("recall", fmt::format("\"{}\"", mode));
    } else if (word == "retain") {
      if (i + 1 == args.size()) return Error("memory retain: нужен on|off");
      const std::string& state = args[++i];
      if (state != "on" && state != "off") {
        return Error(fmt::format("memory retain: неизвестно {}", state));
      }
      edits.emplace_back("retain", state == "on" ? "true" : "false");
    } else {
      return Error(fmt::format("memory: непонятный аргумент {}", word));
    }
  }
  return edits;
}

}  // namespace

Status cmd_memory(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  const std::vector<std::string>& positional = args.cli.positional;
  if (options.contains("help") || options.contains("h")) {
    std::cout << kMemoryUsage << std::flush;
    return {};
  }
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) return config.take_error();

  auto edits = parse_memory_args(positional);
  if (!edits) return edits.take_error();
  // Each accepted word adds an edit, so the list is empty only when no words were given.
  if (edits->empty()) {
    MemorySettings m = memory_settings(*config);
    std::cout << fmt::format("enabled={}\nrecall={}\nretain={}\ncmd={}\n", m.enabled,
                             recall_mode_text(m.recall), m.retain, m.cmd.empty() ? "(нет)" : m.cmd)
              << std::flush;
    return {};
  }
  // Holds the path returned by the last rewrite. The list isn't empty here, so it is set before it
  // is printed.
  std::filesystem::path written;
  for (const auto& [key, value] : *edits) {
    // Each edit is its own rewrite; those before a failure stay.
    auto r = set_memory_settings(*config, key, value);
    if (!r) return r.take_error();
    written = std::move(*r);
  }
  std::cout << written.string() << "\n" << std::flush;
  return {};
}

}  // namespace brelk
