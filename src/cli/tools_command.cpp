/*
 * Builds what `brelk tools` prints. The command loads the configuration, then the tool registry,
 * then links the tool executables, and passes the results to one of two pure formatters. Both
 * formatters put the built-in definitions before the registry entries and return a finished
 * string, so nothing reaches standard output until loading and linking have succeeded. The text
 * form shortens descriptions to one line and flattens contracts into field lists, while the JSON
 * form carries whole definitions.
 */
#include "cli/tools_command.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "base/json_pretty.h"
#include "config/cfg.h"
#include "tools/tool_bin.h"
#include "tools/tool_definitions.h"

namespace brelk {

namespace json = boost::json;

namespace {

// Without a line feed `find` gives npos and `substr` keeps the whole text. A CRLF ending loses its
// carriage return too: "a\r\nb" gives "a".
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// Fields come in the order walk_tool_schema yields them, not the order of `required`. A name
// listed in `required` but not yielded by the walk does not show up.
std::string field_list(const ToolContract& contract) {
  std::vector<std::string> required;
  // A contract may lack `required` or hold something other than an array there; then no field is
  // marked. Elements that are not strings are passed over.
  if (const json::value* r = contract.schema.if_contains("required"); r && r->is_array()) {
    for (const auto& name : r->get_array()) {
      if (name.is_string()) required.emplace_back(name.get_string());
    }
  }
  std::string out;
  for (const auto& [name, type] : walk_tool_schema(contract)) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}: {}", name, type);
    if (std::find(required.begin(), required.end(), name) != required.end()) out += " (обязательно)";
  }
  return out;
}

}  // namespace

std::string tools_listing(const Config& config, const std::filesystem::path& bin_dir,
                          const std::vector<ToolEntry>& registry) {
  std::string out = fmt::format("каталог тулов: {}\n", config.tools_dir);
  out += fmt::format("PATH (дети и человек): {}\n\n", bin_dir.string());
  out += "встроенные (ядро, всегда в схеме):\n";
  for (const json::value& def : builtin_tool_definitions()) {
    std::error_code ec;
    // The overload taking an error code returns null for an absent path instead of throwing, so
    // the pointers are tested below and `ec` is not. A missing name prints as "?", a missing
    // description as an empty line.
    const json::value* name = def.find_pointer("/function/name", ec);
    const json::value* description = def.find_pointer("/function/description", ec);
    out += fmt::format(
        "  {}\n    {}\n", name && name->is_string() ? std::string(name->get_string()) : "?",
        description && description->is_string() ? first_line(description->get_string()) : "");
  }
  out += "\nреестр (процессы в каталоге тулов):\n";
  if (registry.empty()) out += "  (пусто)\n";
  for (const ToolEntry& entry : registry) {
    out += fmt::format("  {}\n    {}\n", entry.name, entry.help_line1);
    // An entry without a contract has no field list to show and is marked as taking generic
    // arguments.
    if (entry.contract) {
      out += fmt::format("    [схема] поля: {}\n    {}\n", field_list(*entry.contract),
                         entry.help_line2);
    } else {
      out += fmt::format("    [generic args] {}\n", entry.help_line2);
    }
  }
  return out;
}

std::string tools_json_document(const std::vector<ToolEntry>& registry) {
  json::array tools;
  // Definitions are moved into the array, built-ins first, so their order here is the order in the
  // printed document.
  for (auto& def : builtin_tool_definitions()) tools.push_back(std::move(def));
  for (auto& def : external_tool_schema(registry)) tools.push_back(std::move(def));
  return to_pretty_json_text(json::object{{"tools", std::move(tools)}}) + "\n";
}

// `args` is held by reference across the co_await below, so the caller must keep it alive until
// the coroutine has finished.
boost::asio::awaitable<Status> tools_command(const CommandArgs& args) {
  const OptionMap& options = args.cli.options;
  std::optional<std::filesystem::path> path;
  if (auto it = options.find("config"); it != options.end()) path = it->second;
  auto config = load_config(path);
  if (!config) co_return config.take_error();
  // The registry loader is handed standard error, which keeps its messages out of the JSON on
  // standard output.
  const std::vector<ToolEntry> registry = co_await load_tool_registry(*config, std::cerr);
  // Linking comes before the choice of format, so a failure here ends the command with nothing
  // printed, also with `json`.
  auto bin_dir = link_tool_binaries(*config, registry);
  if (!bin_dir) co_return bin_dir.take_error();
  if (options.contains("json")) {
    std::cout << tools_json_document(registry) << std::flush;
  } else {
    std::cout << tools_listing(*config, *bin_dir, registry) << std::flush;
  }
  co_return Status();
}

}  // namespace brelk
